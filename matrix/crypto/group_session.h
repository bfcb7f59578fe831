#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace matrix::crypto {

// The sending side of a Megolm session: one per room, its key shared with the members' devices.
class OutboundGroupSession {
public:
    OutboundGroupSession(OutboundGroupSession&&) noexcept;
    OutboundGroupSession& operator=(OutboundGroupSession&&) noexcept;
    ~OutboundGroupSession();

    static OutboundGroupSession create();
    static OutboundGroupSession fromPickle(const std::string& pickle);
    std::string pickle() const;

    std::string id() const;
    // The key at the current message index: whoever holds it reads every later message.
    std::string sessionKey() const;
    std::uint32_t messageIndex() const;
    std::string encrypt(const std::string& plaintext);

private:
    struct Impl;
    explicit OutboundGroupSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d_;
};

// The receiving side of a Megolm session, made from a shared session key.
class InboundGroupSession {
public:
    struct Decrypted {
        std::string plaintext;
        std::uint32_t messageIndex = 0;
    };

    InboundGroupSession(InboundGroupSession&&) noexcept;
    InboundGroupSession& operator=(InboundGroupSession&&) noexcept;
    ~InboundGroupSession();

    // Throws CryptoError when the key is malformed or its signature does not verify.
    static InboundGroupSession fromSessionKey(const std::string& sessionKey);
    // From a key exported at some index (a forwarded key): unsigned, so its origin is the forwarder's word.
    static InboundGroupSession fromExportedKey(const std::string& exportedKey);
    static InboundGroupSession fromPickle(const std::string& pickle);
    std::string pickle() const;

    std::string id() const;
    std::uint32_t firstKnownIndex() const;
    // The session from `index` on, in the form fromExportedKey reads.
    std::string exportAt(std::uint32_t index) const;
    // Absent when the message does not decrypt with this session; `unknownIndex` then tells whether
    // the message lies before the first index this session knows.
    std::optional<Decrypted> decrypt(const std::string& ciphertext, bool* unknownIndex = nullptr) const;

private:
    struct Impl;
    explicit InboundGroupSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d_;
};

} // namespace matrix::crypto
