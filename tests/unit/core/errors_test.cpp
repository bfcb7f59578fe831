/*
 * Pins the texts that errors, diagnostics and backend kinds are shown or stored as. errorText()
 * must give the same form for an exception and for a pointer to one, captures of diagnostics must
 * nest, and each backend's id must lead back to its kind. The three groups share no state.
 */
#include "core/backends/backend.h"
#include "common/diagnostics.h"
#include "common/errors.h"
#include "core/settings/backend_kind.h"

#include <gtest/gtest.h>

using namespace zelvo;

// A BackendError shows its message bare, as does a plain standard exception; the other two kinds
// put their prefix before it. The thrown 42 is no std::exception and has no message, so it gets
// the fallback text.
TEST(ErrorTextForm, EachKindHasItsPrefix)
{
    EXPECT_EQ(errorText(BackendError("Agent-Timeout.")), "Agent-Timeout.");
    EXPECT_EQ(errorText(StateError("Nicht bereit")), "Bad state: Nicht bereit");
    EXPECT_EQ(errorText(GeneralError("Autostart aktivieren fehlgeschlagen: x")),
              "Exception: Autostart aktivieren fehlgeschlagen: x");
    EXPECT_EQ(errorText(std::runtime_error("boom")), "boom");
    EXPECT_EQ(errorText(std::make_exception_ptr(StateError("x"))), "Bad state: x");
    EXPECT_EQ(errorText(std::make_exception_ptr(42)), "Unbekannter Fehler");
}

// EXPECT_STREQ compares bytes, so the umlaut must come out of what() as UTF-8 and not in a local
// encoding.
TEST(ErrorTextForm, WhatCarriesTheTextFormAsUtf8)
{
    GeneralError error("Schlüssel fehlt");
    EXPECT_STREQ(error.what(), "Exception: Schlüssel fehlt");
}

// The innermost living capture takes the line alone: "settings load failed" is missing from outer,
// which collects again once inner is destroyed.
TEST(Diagnostics, CaptureCollectsLinesAndNestsCleanly)
{
    DiagnosticCapture outer;
    diagnostic("ZELVO-HTTP 401 GET x :: y");
    {
        DiagnosticCapture inner;
        diagnostic("settings load failed: z");
        EXPECT_EQ(inner.lines(), QStringList{"settings load failed: z"});
    }
    diagnostic("ZELVO-HTTP 500 GET x :: y");
    EXPECT_EQ(outer.lines(), (QStringList{"ZELVO-HTTP 401 GET x :: y", "ZELVO-HTTP 500 GET x :: y"}));
    // The prefix "ZELVO-HTTP 5" fits the line with 500 but not the one with 401.
    EXPECT_EQ(outer.linesStartingWith("ZELVO-HTTP 5").size(), 1);
}

TEST(BackendKindLabel, IdsLabelsAndLookUp)
{
    struct Case {
        BackendKind kind;
        const char* id;
        const char* label;
        const char* textForm;
    };
    const Case cases[] = {
        {BackendKind::claudeCli, "claude-cli", "Claude Code — Abo-Login", "BackendKind.claudeCli"},
        {BackendKind::codexCli, "codex-cli", "Codex CLI (ChatGPT) — Abo-Login", "BackendKind.codexCli"},
        {BackendKind::geminiCli, "gemini-cli", "Gemini CLI (Google) — Login", "BackendKind.geminiCli"},
        {BackendKind::anthropicApi, "anthropic-api", "Anthropic API (Key)", "BackendKind.anthropicApi"},
        {BackendKind::openAi, "openai", "OpenAI API (Key)", "BackendKind.openAi"},
        {BackendKind::gemini, "gemini", "Google Gemini API (Key)", "BackendKind.gemini"},
        {BackendKind::ollama, "ollama", "Ollama (lokal)", "BackendKind.ollama"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BackendKindLabel::id(c.kind), QString::fromUtf8(c.id));
        EXPECT_EQ(BackendKindLabel::label(c.kind), QString::fromUtf8(c.label));
        EXPECT_EQ(textForm(c.kind), QString::fromUtf8(c.textForm));
        EXPECT_EQ(BackendKindLabel::fromId(QString::fromUtf8(c.id)), c.kind);
    }
    // Look-up is exact: other capitals, a leading blank or a shortened id do not match, and what
    // does not match falls back to claudeCli.
    for (const char* unknown : {"claude", "Ollama", "", "OPENAI", " ollama"})
        EXPECT_EQ(BackendKindLabel::fromId(QString::fromUtf8(unknown)), BackendKind::claudeCli) << unknown;
}
