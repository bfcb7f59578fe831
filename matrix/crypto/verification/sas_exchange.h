#pragma once

#include "matrix/crypto/verification/sas_secret.h"

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace matrix::crypto {

// The names m.sas.v1 negotiates with. Only curve25519-hkdf-sha256 and sha256 are spoken; MACs are
// hkdf-hmac-sha256.v2, and hkdf-hmac-sha256 (a garbled base64, the only one matrix-nio knows) when the
// other side offers nothing else.
namespace sas {
inline constexpr char method[] = "m.sas.v1";
inline constexpr char keyAgreement[] = "curve25519-hkdf-sha256";
inline constexpr char hash[] = "sha256";
inline constexpr char mac[] = "hkdf-hmac-sha256.v2";
inline constexpr char legacyMac[] = "hkdf-hmac-sha256";
inline constexpr char emoji[] = "emoji";
inline constexpr char decimal[] = "decimal";
} // namespace sas

// What an accept picked among a start's offers.
struct SasChoice {
    SasSecret::MacEncoding macEncoding = SasSecret::MacEncoding::base64;
    bool emoji = false; // both understand emoji; decimal they always do

    bool operator==(const SasChoice&) const = default;
};

// Why a start or an accept cannot be taken: malformed (a member missing or of a wrong type), or naming
// nothing in common with us.
enum class SasRefusal { invalid, unknownMethod };

// The offers of a start we send: every member of the m.sas.v1 start but from_device and the transport's.
nlohmann::json sasOffer();
// What we accept of a start's offers.
std::optional<SasChoice> chooseFromOffer(const nlohmann::json& start, SasRefusal& refusal);
// The choice members of the accept that answers with `choice` (all but commitment and the transport's).
nlohmann::json acceptChoice(const SasChoice& choice);
// The choice an accept of our offer made; absent when it is malformed or picks what we did not offer.
std::optional<SasChoice> choiceOfAccept(const nlohmann::json& accept, SasRefusal& refusal);

// The short authentication string: seven emoji (numbers into sasEmojiTable) and three numbers from
// 1000 to 9191, both from the same shared secret; `choice.emoji` says whether the emoji may be shown.
struct ShortCode {
    std::array<int, 7> emoji{};
    std::array<int, 3> decimals{};
};

// The key exchange and MACs of one m.sas.v1 verification between two devices, from the accept on.
// `flowId` is the verification's transaction ID (to-device) or its request's event ID (in a room).
class SasExchange {
public:
    struct Side {
        std::string userId;
        std::string deviceId;
    };
    // `starter`: whether we sent the start that was accepted. `secret` is fresh but in known-answer tests.
    SasExchange(std::string flowId, Side us, Side them, bool starter, SasChoice choice, SasSecret secret = {});

    const SasChoice& choice() const { return choice_; }
    const std::string& publicKey() const { return secret_.publicKey(); }
    // The commitment an accept carries: the hash of our public key and the start's canonical JSON.
    std::string commitment(const nlohmann::json& start) const;
    // Whether `theirKey` is the key the accept of our start committed to.
    static bool keyMatchesCommitment(const std::string& theirKey, const nlohmann::json& start,
                                     const std::string& commitment);
    // Takes the other side's public key; throws CryptoError when it is none.
    void setTheirKey(const std::string& theirKey);
    bool hasTheirKey() const { return secret_.hasTheirKey(); }

    ShortCode shortCode() const;

    // The m.key.verification.mac members "mac" and "keys" for our keys (key ID → public key).
    nlohmann::json macContent(const std::map<std::string, std::string>& ourKeys) const;

    struct MacCheck {
        enum class Outcome { matched, invalid, mismatch } outcome = Outcome::mismatch;
        std::vector<std::string> verifiedKeyIds; // those of `theirKeys` the message vouched for
    };
    // Checks their m.key.verification.mac: the MAC of its key-ID list, and the MAC of every listed key
    // we know (`theirKeys`, key ID → public key, fixed when the verification began); keys we do not know
    // are not taken.
    MacCheck checkMac(const nlohmann::json& content, const std::map<std::string, std::string>& theirKeys) const;

private:
    std::string macInfo_(const Side& owner, const Side& other) const;
    std::string mac_(const std::string& input, const std::string& info) const;

    std::string flowId_;
    Side us_;
    Side them_;
    bool starter_;
    SasChoice choice_;
    SasSecret secret_;
    std::string theirKey_;
};

} // namespace matrix::crypto
