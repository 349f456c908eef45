// Query text to parse trees: long OR chains of the kind apps build from id
// lists, and terms with longer key paths, literals and collection operators.
#include <tessel/parser/parser.hpp>

#include <benchmark/benchmark.h>

#include <string>

using namespace tessel::parser;

namespace {

// Numbers the terms from 0, so three terms of "id == " and " OR id == " give "id == 0 OR id == 1
// OR id == 2". A count below 1 still yields one term.
std::string chain(const std::string& first, const std::string& rest, int64_t terms)
{
    std::string text = first + "0";
    for (int64_t i = 1; i < terms; ++i)
        text += rest + std::to_string(i);
    return text;
}

void run(benchmark::State& state, const std::string& text, int64_t terms)
{
    for (auto _ : state) {
        ParsedQuery parsed = parse_query(text);
        // Keeps the optimizer from dropping a parse whose result is otherwise unused. The tree is
        // destroyed within the pass, so freeing it is timed too.
        benchmark::DoNotOptimize(parsed.predicate.children.data());
    }
    // Counts terms, not parses, so rates of chains of different lengths compare directly.
    state.SetItemsProcessed(int64_t(state.iterations()) * terms);
}

void BM_IdChain(benchmark::State& state)
{
    run(state, chain("id == ", " OR id == ", state.range(0)), state.range(0));
}
BENCHMARK(BM_IdChain)->Arg(10)->Arg(1000)->Arg(10000);

void BM_LongKeyPathChain(benchmark::State& state)
{
    run(state, chain("owner.department.manager.id == ", " OR owner.department.manager.id == ", state.range(0)),
        state.range(0));
}
BENCHMARK(BM_LongKeyPathChain)->Arg(1000);

void BM_MixedTerms(benchmark::State& state)
{
    const std::string term = "(name BEGINSWITH[c] 'abc' AND price >= 12.5 AND created < 2017-12-07@14:30:00) OR "
                             "items.@count > 3 OR ANY tags.name == $0 OR SUBQUERY(items, $x, $x.price > 5).@count > 0";
    std::string text = term;
    for (int64_t i = 1; i < state.range(0); ++i)
        text += " OR " + term;
    // Seven comparisons per repeat: three in the AND group, the two after it, the SUBQUERY's count
    // and the one inside it; 100 repeats count as 700.
    run(state, text, state.range(0) * 7);
}
BENCHMARK(BM_MixedTerms)->Arg(100);

} // namespace

BENCHMARK_MAIN();
