/*
 * Holds the protocol arithmetic of an m.sas.v1 verification and does no input or output of its
 * own. The free functions negotiate: sasOffer and choiceOfAccept serve the side that starts,
 * chooseFromOffer and acceptChoice the side that accepts. SasExchange then works with the agreed
 * choice: the accepter's commitment goes out first, the starter checks it against the key that
 * follows, and setTheirKey completes the shared secret. After that shortCode and the MAC methods
 * derive their values from that secret, with info strings both sides have to build byte for byte
 * alike.
 */
#include "matrix/crypto/verification/sas_exchange.h"

#include "matrix/crypto/canonical_json.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>

namespace matrix::crypto {
namespace {

// The strings of an array member; absent when the member is missing, no array or holds anything else.
std::optional<std::vector<std::string>> stringsAt(const nlohmann::json& content, const char* member)
{
    // An empty array gives an empty list, not an absent one, so callers can tell a malformed
    // member from one that offers nothing.
    const auto found = content.find(member);
    if (found == content.end() || !found->is_array())
        return std::nullopt;
    std::vector<std::string> strings;
    for (const nlohmann::json& item : *found) {
        if (!item.is_string())
            return std::nullopt;
        strings.push_back(item.get<std::string>());
    }
    return strings;
}

std::optional<std::string> stringAt(const nlohmann::json& content, const char* member)
{
    const auto found = content.find(member);
    return found != content.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
}

bool contains(const std::vector<std::string>& strings, const char* wanted)
{
    return std::find(strings.begin(), strings.end(), wanted) != strings.end();
}

std::optional<SasSecret::MacEncoding> macEncodingOf(const std::string& name)
{
    if (name == sas::mac)
        return SasSecret::MacEncoding::base64;
    if (name == sas::legacyMac)
        return SasSecret::MacEncoding::legacyBase64;
    return std::nullopt;
}

// Whether two MACs are the same, in a time that does not tell how much of them is.
bool sameMac(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

nlohmann::json sasOffer()
{
    return {{"method", sas::method},
            {"key_agreement_protocols", {sas::keyAgreement}},
            {"hashes", {sas::hash}},
            {"message_authentication_codes", {sas::mac, sas::legacyMac}},
            {"short_authentication_string", {sas::decimal, sas::emoji}}};
}

std::optional<SasChoice> chooseFromOffer(const nlohmann::json& start, SasRefusal& refusal)
{
    // The shape of all four lists is checked before their contents, so a malformed start is
    // refused as invalid even when it also names nothing we speak.
    const auto agreements = stringsAt(start, "key_agreement_protocols");
    const auto hashes = stringsAt(start, "hashes");
    const auto macs = stringsAt(start, "message_authentication_codes");
    const auto strings = stringsAt(start, "short_authentication_string");
    if (!agreements || !hashes || !macs || !strings) {
        refusal = SasRefusal::invalid;
        return std::nullopt;
    }
    // Set ahead of the checks so that each return below reports it. On success the value stays
    // behind, so callers may read it only when no choice came back.
    refusal = SasRefusal::unknownMethod;
    if (!contains(*agreements, sas::keyAgreement) || !contains(*hashes, sas::hash)
        || !(contains(*strings, sas::decimal) || contains(*strings, sas::emoji)))
        return std::nullopt;
    SasChoice choice;
    // Our preference decides, not the order of the offer: a start listing the legacy MAC first and
    // the v2 one second still gets v2.
    if (contains(*macs, sas::mac))
        choice.macEncoding = SasSecret::MacEncoding::base64;
    else if (contains(*macs, sas::legacyMac))
        choice.macEncoding = SasSecret::MacEncoding::legacyBase64;
    else
        return std::nullopt;
    choice.emoji = contains(*strings, sas::emoji);
    return choice;
}

nlohmann::json acceptChoice(const SasChoice& choice)
{
    // The braces make a one-element JSON array rather than a string, which lets push_back add the
    // emoji method.
    nlohmann::json strings = {sas::decimal};
    if (choice.emoji)
        strings.push_back(sas::emoji);
    return {{"key_agreement_protocol", sas::keyAgreement},
            {"hash", sas::hash},
            {"message_authentication_code",
             choice.macEncoding == SasSecret::MacEncoding::base64 ? sas::mac : sas::legacyMac},
            {"short_authentication_string", strings}};
}

std::optional<SasChoice> choiceOfAccept(const nlohmann::json& accept, SasRefusal& refusal)
{
    const auto agreement = stringAt(accept, "key_agreement_protocol");
    const auto hash = stringAt(accept, "hash");
    const auto mac = stringAt(accept, "message_authentication_code");
    const auto strings = stringsAt(accept, "short_authentication_string");
    // The commitment is not part of the choice, but an accept without one is malformed, since the
    // accepter's key could not be checked against it later.
    if (!agreement || !hash || !mac || !strings || !stringAt(accept, "commitment")) {
        refusal = SasRefusal::invalid;
        return std::nullopt;
    }
    refusal = SasRefusal::unknownMethod;
    const std::optional<SasSecret::MacEncoding> encoding = macEncodingOf(*mac);
    // Whatever else it lists, it has to be among what we offered: decimal and emoji only.
    const bool onlyOffered = std::all_of(strings->begin(), strings->end(), [](const std::string& method) {
        return method == sas::decimal || method == sas::emoji;
    });
    if (*agreement != sas::keyAgreement || *hash != sas::hash || !encoding || strings->empty() || !onlyOffered)
        return std::nullopt;
    return SasChoice{*encoding, contains(*strings, sas::emoji)};
}

SasExchange::SasExchange(std::string flowId, Side us, Side them, bool starter, SasChoice choice, SasSecret secret)
    : flowId_(std::move(flowId)), us_(std::move(us)), them_(std::move(them)), starter_(starter), choice_(choice),
      secret_(std::move(secret))
{
}

std::string SasExchange::commitment(const nlohmann::json& start) const
{
    // Canonical JSON makes both sides hash the same bytes however the start was serialised. Since
    // the accepter is bound to its key before it sees the starter's, it cannot pick a key
    // afterwards to steer the short code.
    return sha256Base64(publicKey() + canonicalJson(start));
}

bool SasExchange::keyMatchesCommitment(const std::string& theirKey, const nlohmann::json& start,
                                       const std::string& commitment)
{
    return sameMac(sha256Base64(theirKey + canonicalJson(start)), commitment);
}

void SasExchange::setTheirKey(const std::string& theirKey)
{
    // The secret takes the key first: if it throws, theirKey_ keeps its old value and never names
    // a key the secret did not accept.
    secret_.setTheirKey(theirKey);
    theirKey_ = theirKey;
}

ShortCode SasExchange::shortCode() const
{
    // The starter's side first, then the accepter's, each with the key it sent.
    const auto part = [](const Side& side, const std::string& key) {
        return side.userId + '|' + side.deviceId + '|' + key + '|';
    };
    // With us as starter this reads MATRIX_KEY_VERIFICATION_SAS|user|device|our
    // key|partner|device|their key|flow ID. The accepter swaps the two parts, so both ends get the
    // same string. setTheirKey has to come first, as theirKey_ is part of it.
    const std::string info = "MATRIX_KEY_VERIFICATION_SAS|"
        + (starter_ ? part(us_, publicKey()) + part(them_, theirKey_) : part(them_, theirKey_) + part(us_, publicKey()))
        + flowId_;
    // Six bytes give 48 bits, enough for seven 6-bit emoji numbers (42) and three 13-bit decimals
    // (39), which overlap on the same bits.
    const std::string raw = secret_.bytes(info, 6);
    std::uint64_t bits = 0;
    // The first byte ends up highest. The cast keeps a negative char from spreading its sign over
    // the bits already gathered. Bytes 01 02 03 04 05 06 give the emoji numbers 0, 16, 8, 3, 1, 0,
    // 20 and the decimals 1032, 3060, 1514.
    for (const char byte : raw)
        bits = (bits << 8) | std::uint8_t(byte);
    ShortCode code;
    // The first 42 of the 48 bits, six at a time.
    for (std::size_t i = 0; i < code.emoji.size(); ++i)
        code.emoji[i] = int((bits >> (42 - 6 * i)) & 0x3f);
    // The first 39 bits of the first five bytes, thirteen at a time.
    for (std::size_t i = 0; i < code.decimals.size(); ++i)
        code.decimals[i] = int((bits >> (35 - 13 * i)) & 0x1fff) + 1000;
    return code;
}

std::string SasExchange::macInfo_(const Side& owner, const Side& other) const
{
    // The owner is the side whose keys are authenticated: macContent passes us first, checkMac
    // them first. Swapping the two would make every MAC differ from the peer's.
    return "MATRIX_KEY_VERIFICATION_MAC" + owner.userId + owner.deviceId + other.userId + other.deviceId + flowId_;
}

std::string SasExchange::mac_(const std::string& input, const std::string& info) const
{
    return secret_.mac(input, info, choice_.macEncoding);
}

nlohmann::json SasExchange::macContent(const std::map<std::string, std::string>& ourKeys) const
{
    // Each key's MAC has its own key ID at the end of its info, so it cannot stand in for another
    // key's. The "keys" member covers the joined IDs, such as "ed25519:A,ed25519:B". With no keys,
    // "mac" is an empty object, which checkMac calls invalid.
    const std::string info = macInfo_(us_, them_);
    nlohmann::json macs = nlohmann::json::object();
    std::string keyIds;
    for (const auto& [keyId, key] : ourKeys) { // a std::map: already in order
        macs[keyId] = mac_(key, info + keyId);
        keyIds += (keyIds.empty() ? "" : ",") + keyId;
    }
    return {{"mac", macs}, {"keys", mac_(keyIds, info + "KEY_IDS")}};
}

SasExchange::MacCheck SasExchange::checkMac(const nlohmann::json& content,
                                            const std::map<std::string, std::string>& theirKeys) const
{
    // Starts out as a mismatch, so the early returns that set no outcome report a MAC that failed.
    MacCheck check;
    const auto macs = content.find("mac");
    const std::optional<std::string> keysMac = stringAt(content, "keys");
    if (macs == content.end() || !macs->is_object() || macs->empty() || !keysMac) {
        check.outcome = MacCheck::Outcome::invalid;
        return check;
    }
    std::vector<std::string> keyIds;
    for (auto it = macs->begin(); it != macs->end(); ++it) {
        if (!it->is_string()) {
            check.outcome = MacCheck::Outcome::invalid;
            return check;
        }
        keyIds.push_back(it.key());
    }
    std::sort(keyIds.begin(), keyIds.end());
    std::string list;
    for (const std::string& keyId : keyIds)
        list += (list.empty() ? "" : ",") + keyId;
    const std::string info = macInfo_(them_, us_);
    // The list is checked before the single keys, so an entry added to or dropped from the message
    // is noticed even if it names a key we do not know.
    if (!sameMac(mac_(list, info + "KEY_IDS"), *keysMac))
        return check;
    for (const std::string& keyId : keyIds) {
        const auto known = theirKeys.find(keyId);
        // Skipping is no failure, so a check can match with verifiedKeyIds empty; the caller has
        // to look at which IDs are in it.
        if (known == theirKeys.end())
            continue;
        if (!sameMac(mac_(known->second, info + keyId), macs->at(keyId).get<std::string>())) {
            // One wrong MAC spoils the whole message: IDs that passed earlier in the loop are
            // dropped too.
            check.verifiedKeyIds.clear();
            return check;
        }
        check.verifiedKeyIds.push_back(keyId);
    }
    check.outcome = MacCheck::Outcome::matched;
    return check;
}

} // namespace matrix::crypto
