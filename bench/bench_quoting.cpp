// Quoting of the comma rows: a subject-sized text with a few inner quotes, and a long one.
#include <benchmark/benchmark.h>

#include <string>

#include "KV.Common.Strings.h"

namespace {

std::string QuotingInput(size_t size) {
  // A distinguished name with an occasional quoted part, repeated to `size` bytes.
  const std::string part = "CN=www.example.org, O=\"Example, Inc.\", L=Berlin, C=DE; ";
  std::string text;
  while (text.size() < size) text += part;
  text.resize(size);
  return text;
}

void BM_QuotedStr(benchmark::State& state) {
  const std::string text = QuotingInput(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kv::QuotedStr(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_QuotedStr)->Arg(64)->Arg(64 * 1024);

}  // namespace
