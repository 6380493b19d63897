// The request envelope against a real TLS server on loopback.
#include <gtest/gtest.h>

#include "Services/NotificationDeliveryEnvelope.h"
#include "Services/NotificationDeliveryFailure.h"
#include "Services/NotificationDeliveryWorker.h"
#include "platform/HTTPSession.h"
#include "platform/Task.h"
#include "tests/support/Expect.h"
#include "tests/support/TlsTestServer.h"

namespace TamselNotificationService {
namespace {

using namespace std::chrono_literals;
using tamsel::platform::Json;
using tamsel::platform::testing::RecordedRequest;
using tamsel::platform::testing::ScriptedResponse;
using tamsel::platform::testing::TestCertificates;
using tamsel::platform::testing::TlsTestServer;

constexpr std::size_t kMiB = 1'048'576;
const std::string kBadgePath = "/api/v2/notification-receivers/receiver_0123456789/badge";
const std::string kSchema = "notification_badge.v1";

// What a request ended with, in a form a table can name.
struct Outcome {
    enum Kind { data, failure, parseError } kind = data;
    std::optional<NotificationDeliveryFailure> error;

    static Outcome returned() { return {data, std::nullopt}; }
    static Outcome failed(NotificationDeliveryFailure e) { return {failure, e}; }
    static Outcome unparsable() { return {parseError, std::nullopt}; }
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    if (outcome.kind == Outcome::data) return out << "data";
    if (outcome.kind == Outcome::parseError) return out << "parse error";
    out << outcome.error->what();
    if (auto status = outcome.error->status()) out << "(" << *status << ")";
    return out;
}

class RequestEnvelope : public ::testing::Test {
  protected:
    static tamsel::platform::Platform makePlatform() {
        tamsel::platform::Platform platform;
        platform.clock = std::make_shared<tamsel::platform::SystemClock>();
        platform.sessions = tamsel::platform::testing::testSessions();
        return platform;
    }

    std::unique_ptr<NotificationDeliveryWorker> makeWorker(const std::string& origin) {
        return std::make_unique<NotificationDeliveryWorker>(
            origin, []() -> NotificationWorkerCredential { throw std::logic_error("not read here"); },
            [](const std::string&, const std::vector<NotificationDeliveryChange>&) {}, std::nullopt,
            platform_);
    }

    std::unique_ptr<NotificationDeliveryEnvelope> makeEnvelope(const std::string& origin) {
        return std::make_unique<NotificationDeliveryEnvelope>(origin, platform_.sessions);
    }

    Json get(const std::string& path = kBadgePath, const std::string& schema = kSchema) {
        return envelope_->request(path, "GET", {{"Authorization", "Bearer token"}}, std::nullopt, schema);
    }

    Outcome outcomeOf(const std::function<Json()>& call) {
        try {
            call();
            return Outcome::returned();
        } catch (const NotificationDeliveryFailure& e) {
            return Outcome::failed(e);
        } catch (const Json::parse_error&) {
            return Outcome::unparsable();
        }
    }

    TlsTestServer server_;
    tamsel::platform::Platform platform_ = makePlatform();
    std::unique_ptr<NotificationDeliveryEnvelope> envelope_ = makeEnvelope(server_.origin());
};

TEST_F(RequestEnvelope, RefusesAnOriginItCannotTrust) {
    struct Case {
        const char* origin;
        bool accepted;
    };
    const Case cases[] = {
        {"https://api.example.com", true},
        {"https://api.example.com:8443", true},
        {"https://api.example.com/base/path/", true},
        {"https://127.0.0.1:1/v1", true},
        {"http://api.example.com", false},
        {"HTTPS://api.example.com", false},
        {"ftp://api.example.com", false},
        {"https://", false},
        {"https:///path", false},
        {"https://user@api.example.com", false},
        {"https://user:secret@api.example.com", false},
        {"https://@api.example.com", false},
        {"https://api.example.com/?", false},
        {"https://api.example.com/?a=b", false},
        {"https://api.example.com/#", false},
        {"https://api.example.com/#top", false},
        {"api.example.com/path", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        // The worker refuses what its envelope refuses, before anything else.
        if (c.accepted) {
            EXPECT_NO_THROW(makeEnvelope(c.origin));
            EXPECT_NO_THROW(makeWorker(c.origin));
        } else {
            EXPECT_EQ(outcomeOf([&] {
                          makeEnvelope(c.origin);
                          return Json();
                      }),
                      Outcome::failed(NotificationDeliveryFailure::response()));
            EXPECT_EQ(outcomeOf([&] {
                          makeWorker(c.origin);
                          return Json();
                      }),
                      Outcome::failed(NotificationDeliveryFailure::response()));
        }
    }
}

TEST_F(RequestEnvelope, SendsFixedHeadersAndReturnsTheDataObject) {
    server_.respond(ScriptedResponse::envelope({{"badge", {{"unreadCount", 3}}}}, kSchema));
    EXPECT_EQ(get(), Json({{"badge", {{"unreadCount", 3}}}}));

    auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, kBadgePath);
    EXPECT_EQ(sent[0].header("Accept"), "application/json");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer token");
    EXPECT_EQ(sent[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(sent[0].body, "");
}

TEST_F(RequestEnvelope, SendsABodyAsJsonAndOnlyThenAContentType) {
    server_.respond(ScriptedResponse::envelope(Json::object(), "s.v2"));
    const std::string path = "/api/v2/notification-receivers/receiver_0123456789/delivery-acknowledgments";
    envelope_->request(path, "POST", {{"Idempotency-Key", "receipt_0123"}, {"Authorization", "Bearer t"}},
                       Json{{"batchId", "batch_0123456789ab"}, {"receiptProof", "p"}}, "s.v2");
    envelope_->request(path, "POST", {{"Tamsel-Receiver-Refresh", "proof"}}, std::nullopt, "s.v2");

    auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Idempotency-Key"), "receipt_0123");
    EXPECT_EQ(Json::parse(sent[0].body), Json({{"batchId", "batch_0123456789ab"}, {"receiptProof", "p"}}));
    EXPECT_EQ(sent[1].method, "POST");
    EXPECT_EQ(sent[1].header("Content-Type"), std::nullopt);
    EXPECT_EQ(sent[1].header("Tamsel-Receiver-Refresh"), "proof");
    EXPECT_EQ(sent[1].body, "");
}

TEST_F(RequestEnvelope, AnOriginsOwnPathIsDropped) {
    server_.respond(ScriptedResponse::envelope(Json::object(), kSchema));
    for (const std::string base : {"/base", "/base/v1/", "/a/b/c"}) {
        SCOPED_TRACE(base);
        auto envelope = makeEnvelope(server_.origin() + base);
        envelope->request(kBadgePath + "?limit=50", "GET", {}, std::nullopt, kSchema);
    }
    auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& request : sent) EXPECT_EQ(request.target, kBadgePath + "?limit=50");
}

TEST_F(RequestEnvelope, APathThatLeavesTheOriginIsRefusedBeforeAnythingIsSent) {
    server_.respond(ScriptedResponse::envelope(Json::object(), kSchema));
    const std::string port = std::to_string(server_.port());
    for (const std::string& path : std::vector<std::string>{
             "//evil.example/api/v2/notification-receivers/x/badge", "//127.0.0.1:1/badge",
             "//localhost:" + port + "/badge", "http://127.0.0.1:" + port + "/badge",
             "https://127.0.0.1/badge", "/a b", "/%zz", "/caf\xc3\xa9", "javascript:alert(1)"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(outcomeOf([&] { return get(path); }),
                  Outcome::failed(NotificationDeliveryFailure::response()));
    }
    EXPECT_TRUE(server_.requests().empty());
}

// A 200 envelope of exactly `size` bytes.
std::string envelopeOfSize(std::size_t size) {
    const std::string head = R"({"success":true,"meta":{"schema":")" + kSchema + R"("},"data":{"pad":")";
    const std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(RequestEnvelope, AnAnswerOfExactlyOneMebibyteIsParsedAndOneByteMoreIsRefused) {
    struct Case {
        const char* name;
        std::size_t size;
        bool chunked;
        Outcome outcome;
    };
    const Case cases[] = {
        {"exactly 1 MiB", kMiB, false, Outcome::returned()},
        {"exactly 1 MiB, chunked", kMiB, true, Outcome::returned()},
        {"1 MiB + 1", kMiB + 1, false, Outcome::failed(NotificationDeliveryFailure::response())},
        {"1 MiB + 1, chunked", kMiB + 1, true, Outcome::failed(NotificationDeliveryFailure::response())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedResponse answer = ScriptedResponse::envelope(Json::object(), kSchema);
        answer.body = envelopeOfSize(c.size);
        ASSERT_EQ(answer.body.size(), c.size);
        answer.chunked = c.chunked;
        server_.respond(answer);
        EXPECT_EQ(outcomeOf([&] { return get(); }), c.outcome);
    }
    // The cap comes before the status and the parser.
    ScriptedResponse hugeError;
    hugeError.status = 500;
    hugeError.body = "<html>" + std::string(kMiB, ' ') + "</html>";
    server_.respond(hugeError);
    EXPECT_EQ(outcomeOf([&] { return get(); }), Outcome::failed(NotificationDeliveryFailure::response()));
}

TEST_F(RequestEnvelope, JudgesTheAnswerInOrder) {
    using F = NotificationDeliveryFailure;
    const Json data = {{"badge", Json::object()}};
    const std::string good = Json{{"success", true}, {"data", data}, {"meta", {{"schema", kSchema}}}}.dump();
    auto answer = [](int status, std::string body,
                     tamsel::platform::HTTPHeaders headers = {{"Cache-Control", "no-store"}}) {
        ScriptedResponse out;
        out.status = status;
        out.body = std::move(body);
        out.headers = std::move(headers);
        return out;
    };
    auto withEnvelope = [&](const Json& changes) {
        Json envelope = {{"success", true}, {"data", data}, {"meta", {{"schema", kSchema}}}};
        envelope.merge_patch(changes);
        return answer(200, envelope.dump());
    };
    struct Case {
        const char* name;
        ScriptedResponse answer;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a perfect envelope", answer(200, good), Outcome::returned()},
        {"a 302 with a JSON object, not followed",
         answer(302, R"({"moved":true})",
                {{"Location", "https://evil.example/"}, {"Cache-Control", "no-store"}}),
         Outcome::failed(F::transport(302))},
        {"a 201 with a perfect envelope", answer(201, good), Outcome::failed(F::transport(201))},
        {"a 404 with invalid_cursor", answer(404, R"({"error":{"code":"invalid_cursor"}})"),
         Outcome::failed(F::expiredCursor())},
        {"a 409 with invalid_cursor and more",
         answer(409, R"({"error":{"code":"invalid_cursor","x":1},"y":2})"),
         Outcome::failed(F::expiredCursor())},
        {"a 404 with another code", answer(404, R"({"error":{"code":"not_found"}})"),
         Outcome::failed(F::transport(404))},
        {"a 404 whose code is not a string", answer(404, R"({"error":{"code":42}})"),
         Outcome::failed(F::transport(404))},
        {"a 400 whose error is the code itself", answer(400, R"({"error":"invalid_cursor"})"),
         Outcome::failed(F::transport(400))},
        {"a 400 with the code at the top", answer(400, R"({"code":"invalid_cursor"})"),
         Outcome::failed(F::transport(400))},
        {"a 500 with an HTML body", answer(500, "<html><body>Internal error</body></html>"),
         Outcome::unparsable()},
        {"a 200 that is not JSON", answer(200, "not json"), Outcome::unparsable()},
        {"a 200 that is empty", answer(200, ""), Outcome::unparsable()},
        {"a 200 that is a bare number", answer(200, "42"), Outcome::unparsable()},
        {"a 200 that is an array", answer(200, "[]"), Outcome::failed(F::response())},
        {"a 500 that is an array", answer(500, R"([{"error":{"code":"invalid_cursor"}}])"),
         Outcome::failed(F::response())},
        {"no Cache-Control", answer(200, good, {}), Outcome::failed(F::response())},
        {"Cache-Control with no-cache only", answer(200, good, {{"Cache-Control", "no-cache"}}),
         Outcome::failed(F::response())},
        {"Cache-Control with No-Store after another directive",
         answer(200, good, {{"cache-control", "private, No-Store"}}), Outcome::returned()},
        {"Cache-Control in capitals", answer(200, good, {{"CACHE-CONTROL", "NO-STORE"}}),
         Outcome::returned()},
        {"Cache-Control split over two headers",
         answer(200, good, {{"Cache-Control", "private"}, {"Cache-Control", "no-store"}}),
         Outcome::returned()},
        {"a fourth top-level key", withEnvelope({{"extra", 1}}), Outcome::failed(F::response())},
        {"no meta", answer(200, Json{{"success", true}, {"data", data}}.dump()),
         Outcome::failed(F::response())},
        {"success false", withEnvelope({{"success", false}}), Outcome::failed(F::response())},
        {"success as text", withEnvelope({{"success", "true"}}), Outcome::failed(F::response())},
        {"success as 1", withEnvelope({{"success", 1}}), Outcome::failed(F::response())},
        {"success null",
         answer(200, R"({"success":null,"data":{},"meta":{"schema":"notification_badge.v1"}})"),
         Outcome::failed(F::response())},
        {"meta not an object", withEnvelope({{"meta", "notification_badge.v1"}}),
         Outcome::failed(F::response())},
        {"meta without schema", withEnvelope({{"meta", {{"schema", nullptr}, {"version", 1}}}}),
         Outcome::failed(F::response())},
        {"another schema", withEnvelope({{"meta", {{"schema", "notification_badge.v2"}}}}),
         Outcome::failed(F::response())},
        {"the schema in other case", withEnvelope({{"meta", {{"schema", "Notification_Badge.v1"}}}}),
         Outcome::failed(F::response())},
        {"the schema as a number", withEnvelope({{"meta", {{"schema", 1}}}}), Outcome::failed(F::response())},
        {"extra keys inside meta", withEnvelope({{"meta", {{"requestId", "r"}, {"served", 1}}}}),
         Outcome::returned()},
        {"data an array",
         answer(200, R"({"success":true,"data":[],"meta":{"schema":"notification_badge.v1"}})"),
         Outcome::failed(F::response())},
        {"data null",
         answer(200, R"({"success":true,"data":null,"meta":{"schema":"notification_badge.v1"}})"),
         Outcome::failed(F::response())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.respond(c.answer);
        EXPECT_EQ(outcomeOf([&] { return get(); }), c.outcome);
    }
    // Nothing was retried and no redirect was followed: one request per case.
    EXPECT_EQ(server_.requests().size(), std::size(cases));
}

TEST_F(RequestEnvelope, NeverSendsACookieBack) {
    ScriptedResponse answer = ScriptedResponse::envelope(Json::object(), kSchema);
    answer.headers.emplace_back("Set-Cookie", "tracking=abc; Path=/; Secure");
    server_.respond(answer);
    get();
    get();
    auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Cookie"), std::nullopt);
    EXPECT_EQ(sent[1].remotePort, sent[0].remotePort);
}

TEST_F(RequestEnvelope, TransportFailuresPassThroughUnchanged) {
    auto sessionError = [](auto&& call) {
        return tamsel::testing::thrownCode<tamsel::platform::HTTPSessionError>(call);
    };
    {
        SCOPED_TRACE("a stalled answer");
        tamsel::platform::HTTPSessionSettings settings;
        settings.idleLimit = 300ms;
        platform_.sessions = tamsel::platform::testing::testSessions(settings);
        auto envelope = makeEnvelope(server_.origin());
        ScriptedResponse stalled = ScriptedResponse::envelope(Json::object(), kSchema);
        stalled.stallAfter = 5;
        server_.respond(stalled);
        EXPECT_EQ(sessionError([&] { envelope->request(kBadgePath, "GET", {}, std::nullopt, kSchema); }),
                  tamsel::platform::HTTPSessionError::kTimedOut);
    }
    {
        SCOPED_TRACE("a certificate that does not verify");
        TlsTestServer impostor(TestCertificates::untrusted());
        impostor.respond(ScriptedResponse::envelope(Json::object(), kSchema));
        auto envelope = makeEnvelope(impostor.origin());
        EXPECT_EQ(sessionError([&] { envelope->request(kBadgePath, "GET", {}, std::nullopt, kSchema); }),
                  tamsel::platform::HTTPSessionError::kPeerFailedVerification);
        EXPECT_TRUE(impostor.requests().empty());
    }
}

TEST_F(RequestEnvelope, CancellationMidTransferEndsTheRequestPromptly) {
    ScriptedResponse stalled = ScriptedResponse::envelope(Json::object(), kSchema);
    stalled.stallAfter = 5;
    server_.respond(stalled);
    std::shared_ptr<NotificationDeliveryEnvelope> envelope = makeEnvelope(server_.origin());
    auto task = tamsel::platform::Task<Json>::start(
        [envelope] { return envelope->request(kBadgePath, "GET", {}, std::nullopt, kSchema); });
    ASSERT_TRUE(server_.waitForRequests(1));
    auto cancelled = std::chrono::steady_clock::now();
    task.cancel();
    ASSERT_TRUE(task.waitUntil(cancelled + 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 500ms);
    EXPECT_THROW(task.value(), tamsel::platform::CancellationError);
    // No task thread may outlive the test process's statics.
    EXPECT_TRUE(tamsel::platform::waitForAllTasks(std::chrono::steady_clock::now() + 5s));
}

TEST_F(RequestEnvelope, ABodyThatCannotBeEncodedIsTheWritersErrorAndNothingIsSent) {
    server_.respond(ScriptedResponse::envelope(Json::object(), kSchema));
    EXPECT_THROW(envelope_->request(kBadgePath, "POST", {}, Json{{"batchId", "\xff\xfe"}}, kSchema),
                 Json::type_error);
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace TamselNotificationService
