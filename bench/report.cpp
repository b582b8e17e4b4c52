#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdarg>
#include <cstring>

#include <nlohmann/json.hpp>

#include "bench/bench.h"

// ---- statistics ----------------------------------------------------------------------

static double rank(const std::vector<double>& sorted, double q) {
    // Nearest rank: the smallest sample with at least q of all samples at or below it.
    size_t n = sorted.size();
    size_t k = (size_t)std::ceil(q * (double)n);
    if (k < 1) k = 1;
    if (k > n) k = n;
    return sorted[k - 1];
}

bench_stats bench_summarize(std::vector<double> v) {
    bench_stats s;
    memset(&s, 0, sizeof s);
    // A sample that could not be formed (a counter not read) is left out.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }), v.end());
    s.count = (int)v.size();
    if (v.empty()) {
        s.median = s.p10 = s.p90 = s.p99 = s.min = s.max = NAN;
        return s;
    }
    std::sort(v.begin(), v.end());
    s.median = v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
    s.p10 = rank(v, 0.10);
    s.p90 = rank(v, 0.90);
    s.p99 = rank(v, 0.99);
    s.min = v.front();
    s.max = v.back();
    return s;
}

bench_stats bench_single(double value) {
    bench_stats s;
    s.count = std::isfinite(value) ? 1 : 0;
    s.median = s.p10 = s.p90 = s.p99 = s.min = s.max = value;
    return s;
}

// ---- the clock -------------------------------------------------------------------------

int64_t bench_frequency(void) {
    static int64_t f = 0;
    if (!f) {
        LARGE_INTEGER li;
        QueryPerformanceFrequency(&li);
        f = li.QuadPart;
    }
    return f;
}

int64_t bench_counter(void) {
    LARGE_INTEGER li;
    QueryPerformanceCounter(&li);
    return li.QuadPart;
}

double bench_now(void) { return (double)bench_counter() / (double)bench_frequency(); }

uint64_t bench_counter_ns(int64_t counter) {
    return (uint64_t)((double)counter * 1000000000.0 / (double)bench_frequency());
}

// ---- rows --------------------------------------------------------------------------------

bench_row& bench_add(bench_report* r, const std::string& part, const std::string& name, const std::string& unit,
                     const bench_stats& figure, const std::string& ref_name, double reference) {
    bench_row row;
    row.part = part;
    row.name = name;
    row.unit = unit;
    row.figure = figure;
    row.ref_name = ref_name;
    row.reference = reference;
    row.ratio = (figure.count > 0 && std::isfinite(reference) && reference != 0) ? figure.median / reference : NAN;
    row.verdict = VERDICT_NONE;
    r->rows.push_back(row);
    return r->rows.back();
}

void bench_target(bench_row* row, const std::string& target, bool met) {
    row->target = target;
    // Without a figure or a reference there is nothing to judge.
    if (!std::isfinite(row->ratio)) row->verdict = VERDICT_UNMEASURED;
    else row->verdict = met ? VERDICT_PASS : VERDICT_FAIL;
}

void bench_unmeasured(bench_report* r, const std::string& part, const std::string& name, const std::string& why) {
    bench_row& row = bench_add(r, part, name, "", bench_single(NAN), "", NAN);
    row.verdict = VERDICT_UNMEASURED;
    row.note = why;
}

// ---- the table -----------------------------------------------------------------------------

static std::string num(double v) {
    if (!std::isfinite(v)) return "-";
    char b[32];
    double a = std::fabs(v);
    if (a >= 1000) snprintf(b, sizeof b, "%.0f", v);
    else if (a >= 100) snprintf(b, sizeof b, "%.1f", v);
    else if (a >= 1) snprintf(b, sizeof b, "%.2f", v);
    else snprintf(b, sizeof b, "%.3f", v);
    return b;
}

static const char* verdict_text(int v) {
    switch (v) {
    case VERDICT_PASS: return "PASS";
    case VERDICT_FAIL: return "FAIL";
    case VERDICT_UNMEASURED: return "NOT MEASURED";
    default: return "";
    }
}

void bench_print(const bench_report* r) {
    printf("\n");
    for (const auto& m : r->machine) printf("%-16s %s\n", (m.first + ":").c_str(), m.second.c_str());
    printf("\nfigure: median; spread: p10..p90 of the repetitions (n); ratio: figure / reference\n\n");
    printf("%-8s %-44s %-6s %10s %-21s %10s %8s %-14s %-6s %s\n", "part", "measurement", "unit", "figure",
           "spread (n)", "reference", "ratio", "target", "result", "reference is");
    printf("%s\n", std::string(174, '-').c_str());
    for (const bench_row& row : r->rows) {
        std::string spread;
        if (row.figure.count > 1) spread = num(row.figure.p10) + ".." + num(row.figure.p90) + " (" +
                                           std::to_string(row.figure.count) + ")";
        printf("%-8s %-44s %-6s %10s %-21s %10s %8s %-14s %-6s %s\n", row.part.c_str(), row.name.c_str(),
               row.unit.c_str(), num(row.figure.median).c_str(), spread.c_str(), num(row.reference).c_str(),
               num(row.ratio).c_str(), row.target.c_str(), verdict_text(row.verdict), row.ref_name.c_str());
        if (!row.note.empty()) printf("%-8s   %s\n", "", row.note.c_str());
    }
    printf("%s\n", std::string(174, '-').c_str());
    int pass = 0, fail = 0, unmeasured = 0;
    for (const bench_row& row : r->rows) {
        pass += row.verdict == VERDICT_PASS;
        fail += row.verdict == VERDICT_FAIL;
        unmeasured += row.verdict == VERDICT_UNMEASURED;
    }
    printf("targets: %d PASS, %d FAIL, %d NOT MEASURED\n", pass, fail, unmeasured);
    for (const std::string& n : r->notes) printf("note: %s\n", n.c_str());
    fflush(stdout);
}

std::string bench_fmt(const char* f, ...) {
    char b[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

// ---- JSON ------------------------------------------------------------------------------------

// A figure that could not be formed is null.
static nlohmann::json jnum(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }

int bench_write_json(const bench_report* r, const char* path) {
    nlohmann::ordered_json out;
    out["machine"] = nlohmann::ordered_json::object();
    for (const auto& m : r->machine) out["machine"][m.first] = m.second;
    out["rows"] = nlohmann::ordered_json::array();
    for (const bench_row& row : r->rows) {
        const bench_stats& s = row.figure;
        nlohmann::ordered_json j;
        j["part"] = row.part;
        j["name"] = row.name;
        j["unit"] = row.unit;
        j["figure"] = {{"median", jnum(s.median)}, {"p10", jnum(s.p10)}, {"p90", jnum(s.p90)},
                       {"p99", jnum(s.p99)},       {"min", jnum(s.min)}, {"max", jnum(s.max)},
                       {"count", s.count}};
        j["reference"] = jnum(row.reference);
        j["reference_is"] = row.ref_name;
        j["ratio"] = jnum(row.ratio);
        j["target"] = row.target.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(row.target);
        j["result"] = row.verdict == VERDICT_NONE ? nlohmann::ordered_json() : nlohmann::ordered_json(verdict_text(row.verdict));
        if (!row.note.empty()) j["note"] = row.note;
        out["rows"].push_back(j);
    }
    out["figures"] = nlohmann::ordered_json::object();
    for (const auto& f : r->figures) out["figures"][f.first] = jnum(f.second);
    out["notes"] = r->notes;
    FILE* f = fopen(path, "wb");
    if (!f) return 1;
    // Text that is not UTF-8 is replaced rather than refused.
    std::string text = out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    size_t written = fwrite(text.data(), 1, text.size(), f);
    return (fclose(f) == 0 && written == text.size()) ? 0 : 1;
}
