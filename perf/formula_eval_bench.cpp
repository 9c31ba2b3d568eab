// Evaluations per second of typical converter formulas: the driver's byte code
// beside aravis's evaluator (ArvEvaluator) on the same text, each fed a new
// value of its variable before every evaluation, as a converter read is.
//
// Each formula is run kRounds times for kEvaluations evaluations per engine;
// the table shows the best round of each (the least disturbed by other load)
// and the ratio.
#include "krnl0lib/genicam/formula/bytecode.h"
#include "krnl0lib/genicam/formula/parser.h"
#include "workload.h"

#include <arv.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace {

using QXC::_Ptr;
using QXC::_string;
using namespace QXC::GeniCam;

const int kEvaluations = bench::workload(1'000'000, 1'000);
const int kRounds = bench::workload(5, 1);

struct Formula {
  const char* what;
  const char* text;
  bool floatResult;
};

// A converter's FormulaFrom over a raw register value, and its FormulaTo.
constexpr Formula kFormulas[] = {
    {"exposure from", "(TO * 10 + 5) / 1000.0", true},
    {"exposure to", "ROUND((FROM * 1000.0 - 5) / 10)", true},
    {"gain from (masked, conditional)", "(TO & 0xFFF) > 2048 ? (TO & 0xFFF) * 0.02 - 40.96 : (TO & 0xFFF) * 0.02", true},
    {"simple scale", "TO * 10", false},
};

struct Source {
  int64_t raw = 0;
  double value = 0;
  QXError getInt(int64_t& v) {
    v = raw;
    return 0;
  }
  QXError getFloat(double& v) {
    v = value;
    return 0;
  }
};

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double ours(const Formula& f, volatile double& sink) {
  Source source;
  Parser parser;
  parser.addIntVariable(_string<char>("TO"), IntVariableClosure(&source, &Source::getInt));
  parser.addFloatVariable(_string<char>("FROM"), FloatVariableClosure(&source, &Source::getFloat));
  _Ptr<ByteCode> code;
  if (parser.compile(f.text, code, f.floatResult) != 0) {
    std::printf("%s: does not compile here\n", f.what);
    return 0;
  }
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvaluations; ++i) {
      source.raw = i & 0x1FFF;
      source.value = i * 0.25;
      if (f.floatResult) {
        double v;
        code->evaluateFloat(&v);
        sink = v;
      } else {
        int64_t v;
        code->evaluateInt(&v);
        sink = static_cast<double>(v);
      }
    }
    const double rate = kEvaluations / seconds(start);
    if (rate > best) best = rate;
  }
  return best;
}

double aravis(const Formula& f, volatile double& sink) {
  ArvEvaluator* evaluator = arv_evaluator_new(f.text);
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvaluations; ++i) {
      arv_evaluator_set_int64_variable(evaluator, "TO", i & 0x1FFF);
      arv_evaluator_set_double_variable(evaluator, "FROM", i * 0.25);
      GError* error = nullptr;
      if (f.floatResult)
        sink = arv_evaluator_evaluate_as_double(evaluator, &error);
      else
        sink = static_cast<double>(arv_evaluator_evaluate_as_int64(evaluator, &error));
      if (error) {
        std::printf("%s: aravis: %s\n", f.what, error->message);
        g_clear_error(&error);
        g_object_unref(evaluator);
        return 0;
      }
    }
    const double rate = kEvaluations / seconds(start);
    if (rate > best) best = rate;
  }
  g_object_unref(evaluator);
  return best;
}

}  // namespace

int main() {
  volatile double sink = 0;
  std::printf("Formula evaluations per second (best of %d rounds of %d), byte code beside aravis\n\n", kRounds,
              kEvaluations);
  std::printf("%-34s %-56s %14s %14s %8s\n", "formula", "text", "byte code/s", "aravis/s", "ratio");
  for (const Formula& f : kFormulas) {
    const double a = ours(f, sink);
    const double b = aravis(f, sink);
    std::printf("%-34s %-56s %14.0f %14.0f %7.1fx\n", f.what, f.text, a, b, b > 0 ? a / b : 0.0);
  }
  return 0;
}
