#include "crypto_fixture.h"

#include "run_task.h"

#include "matrix/client/api.h"
#include "matrix/crypto/machine.h"
#include "base/bounded_json.h"

#include <algorithm>

namespace matrix::test {
namespace {

// The homeserver of the upkeep after a sync: keeps every keys/upload body and confirms what it brought
// (and takes the cross-signing keys of the set-up without a word).
class UploadRecorder : public HttpClient {
public:
    QCoro::Task<std::unique_ptr<HttpResponse>> send(HttpRequest request) override
    {
        json answer = json::object();
        if (request.url.path().endsWith("/keys/upload")) {
            const json body = base::parseJson(request.body.toStdString());
            uploads.push_back(body);
            const std::size_t count = body.contains("one_time_keys") ? body["one_time_keys"].size() : 0;
            answer = {{"one_time_key_counts", {{"signed_curve25519", count}}}};
        }
        auto response = std::make_unique<BufferedHttpResponse>(QByteArray::fromStdString(answer.dump()));
        response->status = 200;
        co_return response;
    }
    void abortAll() override {}

    std::vector<json> uploads;
};

QCoro::Task<QStringList> noMembers(QString) { co_return QStringList(); }

constexpr int full = 1 << 30;

struct CountCase {
    const char* counts; // device_one_time_keys_count as the sync response has it
    int understood;     // the number of keys on the server the device must take it for
};

class KeyCountTest : public CryptoTest, public ::testing::WithParamInterface<CountCase> {};

// The count steers how many keys the device makes and uploads. Counts the homeserver gets wrong
// (negative, beyond every integer type, not a number) made the device generate a hundred thousand keys,
// or overflowed the arithmetic; they now count as none left, or as full.
TEST_P(KeyCountTest, TheUpkeepAfterASyncUploadsWhatTheCountLacksAndNeverMore)
{
    CryptoStore cryptoStore(*alice_.store);
    alice_.device.save(cryptoStore);
    cryptoStore.markDeviceKeysPublished();
    UploadRecorder http;
    Api api(http);
    const std::unique_ptr<crypto::Machine> machine = zelvo::test::runTask(
        crypto::Machine::setUp(api, *alice_.store, alice_.device.userId(), alice_.device.deviceId(), noMembers));

    SyncExtras extras;
    extras.oneTimeKeyCounts = base::parseJson(GetParam().counts);
    machine->processSyncExtras(extras);
    zelvo::test::runTask(machine->afterSync());

    const int lacking = std::max(0, alice_.device.oneTimeKeyTarget() - GetParam().understood);
    if (lacking == 0) {
        EXPECT_TRUE(http.uploads.empty());
        return;
    }
    ASSERT_EQ(http.uploads.size(), 1u);
    EXPECT_EQ(int(http.uploads[0]["one_time_keys"].size()), lacking);
}

INSTANTIATE_TEST_SUITE_P(Counts, KeyCountTest,
                         ::testing::Values(CountCase{R"({"signed_curve25519": 3})", 3},
                                           CountCase{"{}", 0}, // counts left out altogether

                                           CountCase{R"({"signed_curve25519": 0})", 0},
                                           CountCase{R"({"other_algorithm": 20})", 0},
                                           CountCase{R"({"signed_curve25519": -100000})", 0},
                                           CountCase{R"({"signed_curve25519": -2147483648})", 0},
                                           CountCase{R"({"signed_curve25519": "7"})", 0},
                                           CountCase{R"({"signed_curve25519": 50})", 50},
                                           CountCase{R"({"signed_curve25519": 18446744073709551615})", full}));

} // namespace
} // namespace matrix::test
