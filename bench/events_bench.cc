// Encoder throughput for the event payload: a typical event, one whose URL
// needs many escapes, and a long non-ASCII URL.
#include <benchmark/benchmark.h>

#include <string>

#include "events/captcha_log.h"

namespace {

using captcha::events::appendEventJSON;
using captcha::events::CaptchaLog;

// One output string is reused, so after the first call it keeps its capacity and the loop measures
// encoding rather than allocation. bytes sums every encoded payload for the bytes-per-second
// figure.
void encode(benchmark::State& state, const CaptchaLog& record) {
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    appendEventJSON(out, record);
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

void BM_EncodeTypical(benchmark::State& state) {
  encode(state, {"198.51.100.23", 1573052400, 1573051200, "solved",
                 "https://shop.example.com/cart/checkout?item=12&step=2&session=abcdef0123456789"});
}
BENCHMARK(BM_EncodeTypical);

void BM_EncodeHostile(benchmark::State& state) {
  std::string url;
  // Each of the 16 repeats mixes markup characters, quotes, a control byte, a byte that is not
  // valid UTF-8 and a three-byte UTF-8 sequence.
  for (int i = 0; i < 16; ++i) url += "<a href=\"x\">&amp;\x01\xff\xe2\x80\xa8</a>";
  encode(state, {"2001:db8::1", 0, 1573051200, "index", url});
}
BENCHMARK(BM_EncodeHostile);

void BM_EncodeLongUnicode(benchmark::State& state) {
  std::string url = "https://example.org/";
  // Sixty-four path segments, each with a two-byte, a three-byte and a four-byte UTF-8 character.
  for (int i = 0; i < 64; ++i) url += "caf\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x98\x80/";
  encode(state, {"203.0.113.9", 0, 1573051200, "index", url});
}
BENCHMARK(BM_EncodeLongUnicode);

}  // namespace

BENCHMARK_MAIN();
