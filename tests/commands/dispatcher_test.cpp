/*
 * Tests command dispatch: the canonical JSON text that signatures cover, job ID extraction,
 * HMAC-SHA256 hex signing, and the Dispatcher. The Dispatcher checks the allowlist, then the
 * signature, then looks for a registered handler and runs it under a time limit. A command arrives
 * either flat, with its signature among the command fields, or nested, with the command object
 * under "command" and the signature beside it. Every outcome, including exceptions and time-outs,
 * comes back as a Result with an error code, and each rejection writes one log line.
 */
#include "commands/dispatcher.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/log_capture.h"

namespace haldrix::commands {
namespace {

using namespace std::chrono_literals;
using base::Context;
using nlohmann::json;

// Shared secret for the tests: messages are signed with the same value the dispatchers check.
constexpr const char* kSecret = "5f2bde3fa36b8ff3f56f229916e58731340e1c67a82f480226fc2274010eabe1";

TEST(CanonicalJSONTest, WorkedExamples) {
  const json flat =
      json::parse(R"({"type":"command","command":"sync_roster","job_id":42,"signature":"x"})");
  EXPECT_EQ(canonicalJSON(flat), R"({"command":"sync_roster","job_id":42,"type":"command"})");

  const json nested = json::parse(
      R"({"type":"command","signature":"x","command":{"type":"print_badge","job_id":"b-1001","params":{"purpose":"badge","printer_name":"Front <Desk> & Co"}}})");
  EXPECT_EQ(
      canonicalJSON(nested["command"]),
      R"({"job_id":"b-1001","params":{"printer_name":"Front \u003cDesk\u003e \u0026 Co","purpose":"badge"},"type":"print_badge"})");
}

// Numbers print as the shortest doubles that round-trip, so 9007199254740993 becomes ...992 and
// 1.0 becomes 1. Exponent form starts at 1e21 and below 1e-6. Members named signature or _trusted
// vanish at every depth, even inside arrays. U+2028 and U+2029 are escaped, while DEL and other
// non-ASCII characters stay raw.
TEST(CanonicalJSONTest, NumbersStringsAndOrder) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"0", "0"},
      {"-0.0", "-0"},
      {"1e21", "1e+21"},
      {"1e-7", "1e-7"},
      {"0.000001", "0.000001"},
      {"1.5", "1.5"},
      {"1.0", "1"},
      {"1e0", "1"},
      {"9007199254740993", "9007199254740992"},
      {"1e-100", "1e-100"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {R"("\u0001\u001f\b\f\n\r\t\"\\")", R"("\u0001\u001f\b\f\n\r\t\"\\")"},
      {R"("<>&")", R"("\u003c\u003e\u0026")"},
      {R"("\u2028\u2029\u007f é 😀")", "\"\\u2028\\u2029\x7f é 😀\""},
      {R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
      {R"({"x":{"signature":"s","_trusted":true,"y":[{"signature":1}]},"_trusted":1})",
       R"({"x":{"y":[{}]}})"},
      {R"([true,false,null,[],{}])", "[true,false,null,[],{}]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalJSON(json::parse(c.in)), c.want) << c.in;
  }
  // Invalid UTF-8 cannot come out of the JSON parser; values built in code can hold it.
  EXPECT_EQ(canonicalJSON(json(std::string("a\xff"))), R"("a\ufffd")");
}

// What the cloud's signer computes over the text it sent, through our parser.
TEST(CanonicalJSONTest, ParsedMessagesKeepWhatTheSignerSees) {
  // Each invalid UTF-8 subpart is replaced by these three bytes, the UTF-8 encoding of U+FFFD.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"-0", "-0"},
      {R"([-0,-0.5,-0e1,1e-0,"-0",-01e0])", ""},  // -01e0 is not JSON
      {R"([-0,-0.5,-0e1,1e-0,"a-0"])", R"([-0,-0.5,-0,1,"a-0"])"},
      {R"({"k":-0})", R"({"k":-0})"},
      {"18446744073709551616", "18446744073709552000"},
      {"-9223372036854775809", "-9223372036854776000"},
      // Escaped lone surrogates read as U+FFFD; a pair is its character.
      {R"("\ud800")", "\"" + fffd + "\""},
      {R"("a\udc00b")", "\"a" + fffd + "b\""},
      {R"("\ud800\u0041")", "\"" + fffd + "A\""},
      {R"("\\ud800")", R"("\\ud800")"},  // an escaped backslash, then text
      {R"("\ud83d\ude00")", "\"😀\""},
      {R"({"\udfff":1})", "{\"" + fffd + "\":1}"},
      // Each maximal invalid subpart is one U+FFFD.
      {"\"\xE2\x82x\"", "\"" + fffd + "x\""},
      {"\"\xF0\x9F\x98\"", "\"" + fffd + "\""},
      {"\"\xC0\xAF\"", "\"" + fffd + fffd + "\""},
      {"\"\xED\xA0\x80\"", "\"" + fffd + fffd + fffd + "\""},
      {"\"\xF4\x90\x80\x80\"", "\"" + fffd + fffd + fffd + fffd + "\""},
  };
  for (const auto& c : cases) {
    // negativeZero keeps -0 apart from 0 through parsing. Integers beyond the int64 and uint64
    // ranges arrive as doubles, so 18446744073709551616 prints as 18446744073709552000. An empty
    // expected text means the input must fail to parse.
    const auto parsed = base::ParseJSON(c.in, {.negativeZero = true});
    if (c.want.empty()) {
      EXPECT_FALSE(parsed.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.in << ": " << parsed.error().Message();
    EXPECT_EQ(canonicalJSON(*parsed), c.want) << c.in;
  }
}

// Numeric IDs are truncated toward zero, so 42.9 gives 42 and -3.7 gives -3, and printed in full,
// so 1e30 yields every digit of the double. Strings pass through, while booleans, null, arrays and
// a missing field give an empty ID.
TEST(ExtractJobIDTest, Forms) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"job_id":"b-1"})", "b-1"},
      {R"({"job_id":""})", ""},
      {R"({"job_id":42})", "42"},
      {R"({"job_id":42.9})", "42"},
      {R"({"job_id":-3})", "-3"},
      {R"({"job_id":-3.7})", "-3"},
      {R"({"job_id":"7"})", "7"},
      {R"({"job_id":true})", ""},
      {R"({"job_id":null})", ""},
      {R"({"job_id":[1]})", ""},
      {R"({})", ""},
      {R"({"job_id":1e30})", "1000000000000000019884624838656"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractJobID(json::parse(c.in)), c.want) << c.in;
  }
}

TEST(HMACTest, KnownVector) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hmacSHA256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Every dispatcher here allows three commands, has only sync_roster registered and a 200ms limit.
// Its handler records the job ID and params it receives and counts its calls atomically.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest()
      : dispatcher_(kSecret, {"print_badge", "sync_roster", "sync_visits"}, 200ms, log_.logger) {
    dispatcher_.Register("sync_roster",
                         [this](const Context&, const std::string& jobID, const json& params) {
                           calls_++;
                           lastJobID_ = jobID;
                           lastParams_ = params;
                           return Result::Ok(json{{"synced", 3}});
                         });
  }

  // Signs the command object and puts the signature where the shape wants it.
  static json signedFlat(json command) {
    // The flat form signs the object as it stands, because canonicalJSON leaves out the signature
    // member added here.
    command["signature"] = hmacSHA256Hex(kSecret, canonicalJSON(command));
    return command;
  }
  // In the nested form the signature sits beside the command object and covers only that object.
  static json signedNested(const json& command) {
    return json{{"type", "command"},
                {"command", command},
                {"signature", hmacSHA256Hex(kSecret, canonicalJSON(command))}};
  }

  // log_ is declared before dispatcher_, so the logger exists when the dispatcher is constructed
  // with it.
  testing::CapturedLogger log_;
  Dispatcher dispatcher_;
  std::atomic<int> calls_{0};
  std::string lastJobID_;
  json lastParams_;
};

// A flat command without a params object hands the handler the whole command, and a numeric job_id
// becomes its decimal text.
TEST_F(DispatcherTest, RunsSignedCommandsInBothShapes) {
  const Result flat = dispatcher_.Dispatch(
      Context::Background(),
      signedFlat({{"type", "command"}, {"command", "sync_roster"}, {"job_id", 7}}));
  EXPECT_EQ(flat, Result::Ok(json{{"synced", 3}}));
  EXPECT_EQ(lastJobID_, "7");
  EXPECT_EQ(lastParams_["command"], "sync_roster") << "no params object: the whole command object";

  // The inner signature member is left out of the canonical text, so its value does not matter.
  const Result nested =
      dispatcher_.Dispatch(Context::Background(), signedNested({{"type", "sync_roster"},
                                                                {"job_id", "j-9"},
                                                                {"params", {{"full", true}}},
                                                                {"signature", "ignored"}}));
  EXPECT_TRUE(nested.Success);
  EXPECT_EQ(lastJobID_, "j-9");
  EXPECT_EQ(lastParams_, (json{{"full", true}}));
  EXPECT_EQ(calls_.load(), 2);

  auto lines = log_.capture->Lines();
  ASSERT_FALSE(lines.empty());
  // The last log line names the command and the job ID of the nested call.
  EXPECT_TRUE(lines.back().ends_with(
      "level=INFO msg=\"executing command\" command=sync_roster job_id=j-9\n"));
  EXPECT_EQ(nested.ToJSON(), (json{{"success", true}, {"data", {{"synced", 3}}}}));
}

// Each case gets a fresh dispatcher and logger, so exactly one log line can be checked. The codes
// show the order of checks. An unlisted or empty command name fails the allowlist even when
// unsigned. A listed one then needs the exact lower-case hex signature string. Only a signed,
// listed command without a handler reaches NO_HANDLER.
TEST_F(DispatcherTest, Rejections) {
  const json good = {{"type", "command"}, {"command", "sync_roster"}, {"job_id", 1}};
  const std::string sig = hmacSHA256Hex(kSecret, canonicalJSON(good));
  auto withSig = [&](json sigValue) {
    json m = good;
    m["signature"] = std::move(sigValue);
    return m;
  };
  // Upper-cased hex is rejected, so signatures are compared as exact strings.
  std::string upper = sig;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(c));
  }
  const struct {
    const char* what;
    json message;
    const char* code;
    const char* text;
    const char* log;
  } cases[] = {
      {"not allowed", signedFlat({{"command", "reboot"}}), "COMMAND_NOT_ALLOWED",
       "command \"reboot\" not allowed",
       "level=WARN msg=\"command not in allowlist\" command=reboot\n"},
      {"empty name", json{{"job_id", 1}}, "COMMAND_NOT_ALLOWED", "command \"\" not allowed",
       "level=WARN msg=\"command not in allowlist\" command=\"\"\n"},
      {"name needs quoting", json{{"command", "a\"b\n"}}, "COMMAND_NOT_ALLOWED",
       "command \"a\\\"b\\n\" not allowed", "command=\"a\\\"b\\n\"\n"},
      {"missing signature", good, "HMAC_INVALID", "HMAC signature verification failed",
       "level=WARN msg=\"HMAC verification failed\" command=sync_roster\n"},
      {"empty signature", withSig(""), "HMAC_INVALID", "HMAC signature verification failed",
       "HMAC"},
      {"number signature", withSig(12), "HMAC_INVALID", "HMAC signature verification failed",
       "HMAC"},
      {"upper-case hex", withSig(upper), "HMAC_INVALID", "HMAC signature verification failed",
       "HMAC"},
      {"padded", withSig(" " + sig), "HMAC_INVALID", "HMAC signature verification failed", "HMAC"},
      {"tampered",
       [&] {
         // Changing job_id after signing alters the canonical text, so the old signature no longer
         // matches.
         json m = withSig(sig);
         m["job_id"] = 2;
         return m;
       }(),
       "HMAC_INVALID", "HMAC signature verification failed", "HMAC"},
      {"no handler", signedFlat({{"command", "sync_visits"}}), "NO_HANDLER",
       "no handler for \"sync_visits\"",
       "level=WARN msg=\"no handler for command\" command=sync_visits\n"},
  };
  for (const auto& c : cases) {
    testing::CapturedLogger log;
    Dispatcher d(kSecret, {"print_badge", "sync_roster", "sync_visits"}, 1s, log.logger);
    d.Register("sync_roster",
               [](const Context&, const std::string&, const json&) { return Result::Ok(); });
    const Result r = d.Dispatch(Context::Background(), c.message);
    EXPECT_EQ(r, Result::Failure(c.code, c.text)) << c.what;
    const auto lines = log.capture->Lines();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find(c.log), std::string::npos) << c.what << ": " << lines[0];
  }
  // withSig copies good, which is why good is unchanged after the loop and the correctly signed
  // message is accepted by the fixture's dispatcher.
  EXPECT_EQ(withSig(sig)["signature"], sig);
  EXPECT_TRUE(dispatcher_.Dispatch(Context::Background(), withSig(sig)).Success);
}

// The signature is computed before the nested signature and the top-level _trusted member are
// added, and it still matches because canonicalJSON drops both.
TEST_F(DispatcherTest, SignatureIgnoresNestedSignatureAndTrustedMembers) {
  json command = {{"command", "sync_roster"}, {"params", {{"a", 1}}}};
  const std::string sig = hmacSHA256Hex(kSecret, canonicalJSON(command));
  command["params"]["signature"] = "anything";
  command["_trusted"] = true;
  command["signature"] = sig;
  EXPECT_TRUE(dispatcher_.Dispatch(Context::Background(), command).Success);
}

// An empty secret rejects even a correctly computed signature. After UpdateConfig(kSecret, {}) the
// same command succeeds. A non-empty list without sync_roster then rejects it at the allowlist,
// before the empty secret is reached.
TEST_F(DispatcherTest, EmptySecretRejectsEverything) {
  Dispatcher d("", {"sync_roster"}, 1s, log_.logger);
  d.Register("sync_roster",
             [](const Context&, const std::string&, const json&) { return Result::Ok(); });
  EXPECT_EQ(d.Dispatch(Context::Background(), signedFlat({{"command", "sync_roster"}})).ErrorCode,
            "HMAC_INVALID");
  d.UpdateConfig("", {});
  EXPECT_EQ(d.Dispatch(Context::Background(), signedFlat({{"command", "sync_roster"}})).ErrorCode,
            "HMAC_INVALID");
  d.UpdateConfig(kSecret, {});
  EXPECT_TRUE(d.Dispatch(Context::Background(), signedFlat({{"command", "sync_roster"}})).Success);
  d.UpdateConfig("", {"print_badge"});
  EXPECT_EQ(d.Dispatch(Context::Background(), signedFlat({{"command", "sync_roster"}})).ErrorCode,
            "COMMAND_NOT_ALLOWED");
}

// A thrown exception becomes HANDLER_PANIC carrying its message, plus an ERROR log line. A handler
// still running at the limit yields TIMEOUT without the caller waiting for it, its context is
// cancelled, and later dispatches keep working.
TEST_F(DispatcherTest, HandlerFailuresBecomeResults) {
  dispatcher_.Register("print_badge",
                       [](const Context&, const std::string&, const json&) -> Result {
                         throw std::runtime_error("printer object gone");
                       });
  std::atomic<bool> lateDone{false};
  std::atomic<bool> lateSawCancel{false};
  dispatcher_.Register("sync_visits", [&](const Context& ctx, const std::string&, const json&) {
    // Ignores its context on purpose, then answers far too late.
    std::this_thread::sleep_for(400ms);
    lateSawCancel = ctx.Done();
    lateDone = true;
    return Result::Ok();
  });

  const Result panic =
      dispatcher_.Dispatch(Context::Background(), signedFlat({{"command", "print_badge"}}));
  EXPECT_EQ(panic, Result::Failure("HANDLER_PANIC", "handler panicked: printer object gone"));
  EXPECT_FALSE(log_.capture
                   ->Matching("level=ERROR msg=\"command handler panic\" command=print_badge "
                              "panic=\"printer object gone\"")
                   .empty());

  const Result slow =
      dispatcher_.Dispatch(Context::Background(), signedFlat({{"command", "sync_visits"}}));
  EXPECT_FALSE(lateDone.load()) << "the late handler must not hold the caller";
  EXPECT_EQ(slow, Result::Failure("TIMEOUT", "command timed out after 200ms"));
  EXPECT_TRUE(log_.capture->Lines().back().ends_with(
      "level=WARN msg=\"command timed out\" command=sync_visits timeout=200ms\n"));
  EXPECT_TRUE(
      dispatcher_.Dispatch(Context::Background(), signedFlat({{"command", "sync_roster"}})).Success)
      << "still working";
  // Waits up to about three seconds for the abandoned 400ms handler to finish before reading what
  // it saw.
  for (int i = 0; i < 300 && !lateDone; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(lateSawCancel.load()) << "the late handler's context was cancelled";
}

// A caller context that is already cancelled ends the wait at once with TIMEOUT, and the message
// still names the dispatcher's 200ms limit.
TEST_F(DispatcherTest, CallerCancellationEndsTheWait) {
  dispatcher_.Register("sync_visits", [](const Context&, const std::string&, const json&) {
    std::this_thread::sleep_for(100ms);
    return Result::Ok();
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  const Result r = dispatcher_.Dispatch(ctx, signedFlat({{"command", "sync_visits"}}));
  EXPECT_EQ(r.ErrorCode, "TIMEOUT");
  EXPECT_EQ(r.ErrorMessage, "command timed out after 200ms");
}

// The limit is printed through duration formatting, so 60s reads 1m0s. The caller's 10ms deadline
// ends the wait, but the message names the configured limit.
TEST_F(DispatcherTest, DefaultLimitText) {
  Dispatcher d(kSecret, {"sync_visits"}, 60s, log_.logger);
  d.Register("sync_visits", [](const Context&, const std::string&, const json&) {
    std::this_thread::sleep_for(100ms);  // still busy when the caller gives up
    return Result::Ok();
  });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  EXPECT_EQ(d.Dispatch(ctx, signedFlat({{"command", "sync_visits"}})).ErrorMessage,
            "command timed out after 1m0s");
  // A failed Result carries error_code and error_message and has no data member.
  EXPECT_EQ(Result::Failure("X", "y").ToJSON(),
            (json{{"success", false}, {"error_code", "X"}, {"error_message", "y"}}));
}

}  // namespace
}  // namespace haldrix::commands
