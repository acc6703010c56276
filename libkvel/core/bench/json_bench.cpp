// Reading and writing a DHT routing-table file (about 1.5 MB, written with an
// indent of 2 as the DHT client writes it), beside nlohmann-json on the same
// text in the same run. The summary at the end gives nlohmann's time over
// ours: above 1 means we are faster.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "libkvel/core/json.h"

namespace {

using libkvel::Json;

std::string random_hex(std::mt19937_64& random, size_t bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes; ++i) {
        unsigned b = static_cast<unsigned>(random() & 0xFF);
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

Json random_node(std::mt19937_64& random, int64_t now) {
    Json node;
    node["id"] = random_hex(random, 20);
    if (random() % 4 == 0) {
        node["ip"] = "2001:db8:" + std::to_string(random() % 65536) + "::" + std::to_string(random() % 65536);
    } else {
        node["ip"] = std::to_string(random() % 224) + "." + std::to_string(random() % 256) + "." +
                     std::to_string(random() % 256) + "." + std::to_string(random() % 256);
    }
    node["port"] = static_cast<uint16_t>(1024 + random() % 64000);
    node["last_seen"] = now - static_cast<int64_t>(random() % 86400);
    node["rtt_ms"] = static_cast<double>(random() % 400000) / 1000.0;
    node["failures"] = static_cast<int>(random() % 3);
    node["confirmed"] = random() % 2 == 0;
    return node;
}

// 160 buckets of 8 nodes and 8 replacements, and a cache of known nodes.
std::string routing_table_text() {
    std::mt19937_64 random(42);
    const int64_t now = 1766330000;
    Json table;
    table["version"] = 1;
    table["node_id"] = random_hex(random, 20);
    table["saved_at"] = now;
    table["buckets"] = Json::array();
    for (int b = 0; b < 160; ++b) {
        Json bucket;
        bucket["index"] = b;
        bucket["last_changed"] = now - static_cast<int64_t>(random() % 3600);
        bucket["nodes"] = Json::array();
        bucket["replacements"] = Json::array();
        for (int i = 0; i < 8; ++i) bucket["nodes"].push_back(random_node(random, now));
        for (int i = 0; i < 8; ++i) bucket["replacements"].push_back(random_node(random, now));
        table["buckets"].push_back(std::move(bucket));
    }
    table["known"] = Json::array();
    for (int i = 0; i < 4000; ++i) table["known"].push_back(random_node(random, now));
    return table.dump(2);
}

const std::string& document() {
    static const std::string text = routing_table_text();
    return text;
}

// Both libraries spell reading and writing alike: T::parse(text), dump(indent).
template <class Value>
void BM_Parse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        Value value = Value::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <class Value>
void BM_Dump(benchmark::State& state) {
    const Value value = Value::parse(document());
    const int indent = static_cast<int>(state.range(0));
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = value.dump(indent);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_Parse<Json>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse<nlohmann::json>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse<nlohmann::ordered_json>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump<Json>)->Arg(2)->Arg(-1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump<nlohmann::json>)->Arg(2)->Arg(-1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump<nlohmann::ordered_json>)->Arg(2)->Arg(-1)->Unit(benchmark::kMillisecond);

// Remembers each benchmark's time so that the ratios come from this one run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.aggregate_name.empty()) {
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const {
        std::printf("\nnlohmann time / kvel time (above 1: kvel faster), on a %zu-byte document\n",
                    document().size());
        for (const char* step : {"BM_Parse<%s>", "BM_Dump<%s>/2", "BM_Dump<%s>/-1"}) {
            auto a = times_.find(name(step, "Json"));
            for (const char* theirs : {"nlohmann::json", "nlohmann::ordered_json"}) {
                auto b = times_.find(name(step, theirs));
                if (a == times_.end() || b == times_.end()) continue;
                std::printf("  %-40s %6.2f\n", b->first.c_str(), b->second / a->second);
            }
        }
    }

private:
    static std::string name(const char* pattern, const char* type) {
        char text[96];
        std::snprintf(text, sizeof text, pattern, type);
        return text;
    }

    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
