#pragma once

#include <memory>
#include <optional>
#include <string>

namespace matrix::crypto {

// One Olm message as it travels: type 0 (pre-key) or 1 (normal) and the base64 body.
struct OlmMessage {
    int type = 0;
    std::string body;
};

// A pairwise Olm session with one other device. Made by an Account.
class Session {
public:
    static constexpr int preKeyType = 0;
    static constexpr int normalType = 1;

    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    // Throws CryptoError when the pickle is damaged.
    static Session fromPickle(const std::string& pickle);
    std::string pickle() const;

    std::string id() const;
    // Whether a pre-key message from `theirIdentityKey` belongs to this session.
    bool matchesInbound(const std::string& theirIdentityKey, const std::string& preKeyMessage) const;
    OlmMessage encrypt(const std::string& plaintext);
    // Absent when the message does not decrypt with this session; the session is then unchanged.
    std::optional<std::string> decrypt(const OlmMessage& message);

    struct Impl;

private:
    friend class Account;
    explicit Session(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d_;
};

} // namespace matrix::crypto
