#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QString>

namespace zelvo {

// The longest step text shown, „…“ included.
inline constexpr qsizetype stepTextLimit = 80;

// `text` as one step the owner reads: terminal escapes, control and format characters (bidi overrides
// in a file name) gone, every run of white space one blank, cut to stepTextLimit with „…“.
QString stepText(const QString& text);

// `verb` followed by `subject`, as a step; a subject inside `workingDir` is shown relative to it.
QString subjectStep(const QString& verb, const QString& subject, const QString& workingDir = {});

// The step of a call of tool `name` with `input`, for the tool names of Claude Code and Gemini CLI;
// a tool not known by name is „nutzt <name>“.
QString toolStep(const QString& name, const nlohmann::json& input, const QString& workingDir);

// The text at `key` of `object`; empty when `object` is no object or the value no string.
QString stringAt(const nlohmann::json& object, const char* key);

} // namespace zelvo
