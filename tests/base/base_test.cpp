/*
 * Unit tests for the base library: text formatting, error wrapping, JSON, addresses, contexts, UDP
 * sending, name resolution and the wiping of secrets. Plain functions are mostly checked with
 * tables of input and expected text, compared byte for byte. Asynchronous code runs in a coroutine
 * handed to testutil::Run, which supplies the executor; CO_ASSERT is used there because gtest's
 * ASSERT macros contain a plain return, which a coroutine may not have. Two tests bring their own
 * instruments: a loopback socket that reports the sizes of arriving datagrams, and an allocator
 * that records each block as it is freed.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/async.h"
#include "base/datagram_sender.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/net.h"
#include "base/resolve.h"
#include "base/text.h"
#include "base/wipe.h"
#include "testutil.h"

namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using base::Error;

TEST(Text, QuoteEscapesLikeGo) {
  struct Case { std::string in, want; };
  // The explicit length 2 matters where the text starts with a NUL: built from a plain C string it
  // would be empty. A lone 0xff is not valid UTF-8 and comes out as a hex escape, while the valid
  // pair c3 a9 passes through unchanged.
  std::vector<Case> cases = {
      {"wireguard", "\"wireguard\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("\x00\x7f", 2), "\"\\x00\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
}

TEST(Text, DurationsPrintAsHoursMinutesSeconds) {
  struct Case { std::chrono::nanoseconds d; std::string want; };
  // Once a larger unit appears, the smaller ones are printed even when zero: 300s gives 5m0s and
  // 3600s gives 1h0m0s. Below one second the unit itself changes, so 100ms stays 100ms, while
  // 1500ms becomes a fraction of a second.
  std::vector<Case> cases = {
      {45s, "45s"}, {300s, "5m0s"}, {90s, "1m30s"}, {3600s, "1h0m0s"}, {180s, "3m0s"},
      {0s, "0s"}, {1500ms, "1.5s"}, {100ms, "100ms"}, {3h + 25min + 7s, "3h25m7s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatDuration(c.d), c.want);
}

TEST(Text, LogTextKeepsVerbatimWithoutArgumentsAndTrimsWithThem) {
  // Without arguments the text is not read as a format, so the braces, the percent sign and the
  // outer blanks survive. With one, {} is filled in and the blanks and newline at both ends are
  // cut.
  EXPECT_EQ(base::LogText("  100% done {} \n"), "  100% done {} \n");
  EXPECT_EQ(base::LogText("  attempt {} \n", 3), "attempt 3");
  EXPECT_EQ(base::FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(base::FormatList({}), "[]");
}

TEST(Errors, WrappingKeepsIdentityAndTimeout) {
  Error root = Error::New("the server stopped answering");
  // Wrap shows its own text in place of the root's, which is why the root's sentence is missing
  // from the message, yet Is still finds the root underneath. Prefix adds its words in front of
  // whatever the inner error says.
  Error wrapped = Error::Prefix("TLS handshake: ", Error::Wrap("outer: x", root));
  EXPECT_EQ(wrapped.Message(), "TLS handshake: outer: x");
  EXPECT_TRUE(wrapped.Is(root));
  EXPECT_FALSE(wrapped.Is(Error::New("the server stopped answering")));  // same text, other value
  EXPECT_FALSE(wrapped.IsTimeout());
  EXPECT_TRUE(Error::Prefix("dial: ", base::ErrDeadlineExceeded()).IsTimeout());
  // A default Error stands for "no error": it tests false, and its text is <nil>, so it can be put
  // in a message without a special case.
  EXPECT_EQ(Error().Message(), "<nil>");
  EXPECT_FALSE(Error());
}

TEST(Json, WriterEscapesLikeTheParentExpects) {
  struct Case { std::string in, want; };
  std::vector<Case> cases = {
      {"<a>&b", "\"\\u003ca\\u003e\\u0026b\""},
      {"line\nfeed\r\t", "\"line\\nfeed\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"bad\xff\xfeutf", "\"bad\\ufffd\\ufffdutf\""},
      {"cut\xe2\x82", "\"cut\\ufffd\\ufffd\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is invalid
  };
  for (const auto& c : cases) {
    std::string out;
    base::AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  base::JsonWriter w;
  // The caller never writes a comma or colon; the writer places them from the order of the calls,
  // including the comma after the nested array is closed.
  w.BeginObject().Key("a").BeginArray().Int(1).String("x").EndArray().Key("b").Null().Key("c").Bool(false).EndObject();
  EXPECT_EQ(w.Str(), "{\"a\":[1,\"x\"],\"b\":null,\"c\":false}");
}

TEST(Json, ReaderErrorsReadLikeGo) {
  struct Case { std::string in, err; };
  // Input that ends before a value begins is "EOF"; input that ends inside one is "unexpected
  // EOF". The 2000 open brackets would also end too early, but the depth limit is met first and
  // decides the error.
  std::vector<Case> cases = {
      {"", "EOF"},
      {"  \n ", "EOF"},
      {"{\"a\":", "unexpected EOF"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"tru", "unexpected EOF"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {std::string(2000, '['), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto r = base::ReadJson(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.err) << c.in;
  }
  auto ok = base::ReadJson("{\"k\":\"\\u00e9\\ud83d\\ude00\\ud800\"} trailing garbage {");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->members[0].value.text, "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(Net, SplitHostPort) {
  struct Case { std::string in, host, port, err; };
  // An empty err marks a case that must succeed. Brackets are stripped from the host, and an empty
  // host is allowed; an IPv6 address without brackets is refused because its colons cannot be told
  // from the one before the port.
  std::vector<Case> cases = {
      {"127.0.0.1:1080", "127.0.0.1", "1080", ""},
      {"[::1]:80", "::1", "80", ""},
      {":0", "", "0", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = base::SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(Net, ListenErrorsNameTheStepAndReason) {
  // This context is never run: ListenTcp resolves its text, binds and listens before it returns,
  // so its result can be checked at once.
  boost::asio::io_context ioc;
  auto a = base::ListenTcp(ioc.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(a.ok());
  auto port = a->local_endpoint().port();
  // The first acceptor is still open here and holds the port, which is what makes the second bind
  // fail.
  auto b = base::ListenTcp(ioc.get_executor(), "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  // The text is rejected before there is an address to listen on, so the message has none after
  // "listen tcp", unlike the bind failure above.
  auto c = base::ListenTcp(ioc.get_executor(), "127.0.0.1");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "listen tcp: address 127.0.0.1: missing port in address");
}

TEST(Async, ContextsEndByDeadlineParentOrCancel) {
  testutil::Run([](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    auto bg = base::Context::Background(ex);
    auto parent = bg.WithTimeout(50ms);
    // The child's own limit is 10 s, so ending within 2 s proves that the parent's 50 ms deadline
    // reached it. The sibling and the background context must stay open: an end travels down only.
    auto child = parent.WithTimeout(10s);
    auto other = bg.WithCancel();
    EXPECT_FALSE(child.Done());
    auto t0 = base::Clock::now();
    co_await child.Wait();
    EXPECT_LT(base::Clock::now() - t0, 2s);
    EXPECT_EQ(child.Err(), base::ErrDeadlineExceeded());
    EXPECT_EQ(parent.Err(), base::ErrDeadlineExceeded());
    EXPECT_FALSE(other.Done());
    other.Cancel();
    EXPECT_EQ(other.Err(), base::ErrCanceled());
    auto late = parent.WithTimeout(10s);  // a child of an ended parent is born ended
    EXPECT_TRUE(late.Done());
    EXPECT_FALSE(bg.Done());

    // Race: the operation loses to the deadline and is cancelled.
    auto r = co_await base::Race<int>(bg.WithTimeout(20ms), []() -> boost::asio::awaitable<base::Result<int>> {
      // Far longer than the 20 ms limit, so the deadline has to decide the race and the 1 below is
      // never delivered.
      co_await base::Sleep(10s);
      co_return 1;
    }());
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsTimeout());

    base::Signal sig(ex);
    // The signal is passed as a parameter, not captured: a coroutine keeps its parameters in its
    // own frame, while captures live in the lambda object, which is gone once this statement ends.
    base::Spawn(ex, [](base::Signal& s) -> boost::asio::awaitable<void> {
      co_await base::Sleep(10ms);
      s.Fire();
    }(sig));
    co_await sig.Wait();
    co_await sig.Wait();  // stays fired
    EXPECT_TRUE(sig.Fired());
  });
}

}  // namespace

namespace {

// A UDP socket on loopback that collects what reaches it.
struct Collector {
  // Port 0 lets the system choose a free port, which Endpoint then reports.
  explicit Collector(asio::any_io_executor ex) : sock(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  asio::ip::udp::endpoint Endpoint() const { return sock.local_endpoint(); }
  // Sizes of the datagrams that arrive within `limit`, until `want` have.
  asio::awaitable<std::vector<size_t>> Take(size_t want) {
    std::vector<size_t> sizes;
    // Larger than the biggest UDP payload, so no datagram is cut and the recorded size is its true
    // one. The loop ends only at the wanted count or on a receive error.
    std::vector<uint8_t> buf(65536);
    while (sizes.size() < want) {
      auto [ec, n] = co_await sock.async_receive(asio::buffer(buf), base::use_nothrow);
      if (ec) break;
      sizes.push_back(n);
    }
    co_return sizes;
  }
  asio::ip::udp::socket sock;
};

}  // namespace

TEST(DatagramSender, RunsLeaveInOrderAndBytesCountWhenTheyLeave) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Collector peer(ex);
    std::vector<std::string> lines;
    // The callback holds a reference to lines, which is declared before the sender and so outlives
    // it.
    auto out = base::DatagramSender::Create(ex, {.log = [&](const std::string& l) { lines.push_back(l); },
                                                 .destinationName = "peer "});
    CO_ASSERT(!out->Socket().Open(0));
    const auto to = peer.Endpoint();
    // Three of 100 bytes and a shorter one make one run; a longer one ends
    // it and starts another; a datagram sent alone goes after what is staged.
    for (size_t n : {100, 100, 100, 60, 200}) {
      // Stage lends room for n bytes to be filled in place, and Commit then says how many were
      // written. Nothing may be written when Stage gives null.
      uint8_t* at = out->Stage(n, to);
      CO_ASSERT(at != nullptr);
      std::memset(at, 'x', n);
      out->Commit(n);
    }
    const std::vector<uint8_t> alone(70, 'y');
    out->Send(alone.data(), alone.size(), alone.size(), to);
    auto sizes = co_await peer.Take(6);
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 100, 60, 200, 70}));
    // The sum of all six datagrams: 3 × 100 + 60 + 200 + 70 = 630.
    EXPECT_EQ(out->Count().bytesSent, 630u);
    EXPECT_EQ(out->Count().bytesLost, 0u);
    // A request for more than a whole run can hold gets null, not a shorter piece, so callers must
    // check the pointer.
    EXPECT_EQ(out->Stage(base::DatagramSender::kRunBytes + 1, to), nullptr);

    // A destination the system refuses: lost, never counted as sent, and
    // told once however often it happens.
    const asio::ip::udp::endpoint nowhere(asio::ip::make_address("127.0.0.1"), 0);
    for (int i = 0; i < 3; i++) out->Send(alone.data(), alone.size(), alone.size(), nowhere);
    EXPECT_EQ(out->Count().bytesSent, 630u);
    // Every refused attempt adds its full 70 bytes, 210 in all, though only the first one writes a
    // log line.
    EXPECT_EQ(out->Count().bytesLost, 3 * alone.size());
    CO_ASSERT(lines.size() == 1u);
    EXPECT_TRUE(lines[0].starts_with("failed to send to peer 127.0.0.1:0: ")) << lines[0];
    EXPECT_FALSE(out->Backlogged());
    out->Close();
    out->Send(alone.data(), alone.size(), alone.size(), to);  // nothing leaves once closed
    EXPECT_EQ(out->Count().bytesSent, 630u);
  });
}

TEST(Resolve, FailuresAreFailedStartsWhateverTheirText) {
  // A service name that does not exist fails without asking any server; its
  // text holds "bind", which the engine's text rules would take for a busy port.
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto r = co_await base::ResolveUdp(base::Context::Background(ex), "127.0.0.1", "bind1", true);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Kind(), base::ErrorKind::StartFailed) << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with("udp: resolve 127.0.0.1:bind1: ")) << r.error().Message();
    auto ok = co_await base::ResolveUdp(base::Context::Background(ex), "127.0.0.1", "1194", true);
    CO_ASSERT(bool(ok));
    EXPECT_EQ(ok->port(), 1194);
  });
}

// Buffers that held a secret are wiped before the memory goes back: as a
// buffer grows (its old copy), and when it goes.
namespace wipe_test {

// Filled by Recording::deallocate. The list uses the standard allocator itself, so noting a block
// does not lead back into Recording.
std::vector<std::string> freed;  // each block as it was handed back

// The allocator beneath WipingAllocator. It copies the block just before giving it back, the last
// moment at which reading it is allowed, and covers all n elements of capacity, not just those in
// use.
template <typename T>
struct Recording {
  using value_type = T;
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    freed.emplace_back(reinterpret_cast<const char*>(p), n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
};

TEST(WipingAllocator, WhatItFreesHoldsNothing) {
  freed.clear();
  const std::string secret = "auth-token SESS_ID_0123456789abcdef";
  {
    std::vector<uint8_t, base::WipingAllocator<uint8_t, Recording>> bytes;
    // 50 times 35 bytes makes the vector outgrow its storage repeatedly, and each move hands an
    // old block full of the secret back to the allocator.
    for (int i = 0; i < 50; i++) bytes.insert(bytes.end(), secret.begin(), secret.end());
    // Short texts live inside the string: the vector's storage holds them.
    std::vector<std::basic_string<char, std::char_traits<char>, base::WipingAllocator<char, Recording>>,
                base::WipingAllocator<std::basic_string<char, std::char_traits<char>, base::WipingAllocator<char, Recording>>,
                                      Recording>>
        texts;
    // Even turns store the 35-character secret, which needs a block of its own; odd turns store
    // seven characters, short enough to stay inside the string object. The inner scope then
    // destroys both containers before the blocks are examined.
    for (int i = 0; i < 20; i++) texts.emplace_back(i % 2 ? "tok-123" : secret.c_str());
  }
  ASSERT_GT(freed.size(), 5u);  // the growth, then the end
  for (const auto& block : freed) EXPECT_EQ(block, std::string(block.size(), '\0'));

  // Taking bytes from the front leaves no copy past the new end.
  base::SecretBytes v(secret.begin(), secret.end());
  // 11 is the length of "auth-token " with its blank. Moving the rest forward would leave the last
  // 11 old bytes behind the new end, still inside the vector's storage, so those are the ones read
  // next.
  base::EraseFront(v, 11);
  EXPECT_EQ(std::string(v.begin(), v.end()), secret.substr(11));
  const uint8_t* spare = v.data() + v.size();
  EXPECT_EQ(std::string(spare, spare + 11), std::string(11, '\0'));
}

}  // namespace wipe_test
