/*
 * Turns a "NAME=VALUE" text into a parameter index and a raw value from 0 to 1. The name is
 * matched against what the plug-in reports, with an index or NAME:N as further ways to write it;
 * the value is read as a raw number, then as a shown word, then as a number with a unit. The last
 * two go through a DisplayMap, which moves the parameter while it scans and puts it back. The
 * result is returned and not applied, and input that fits nothing throws a CliError that tells
 * what could be written.
 */
#include "parameters.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "cli_error.h"
#include "display_map.h"

namespace veskar::cli {
namespace {

// Strips spaces and tabs only. The early return is needed for blank text, where substr would be
// given npos and throw.
std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // above 127 can be where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

/** The name as matched: lower case, trimmed, a trailing run of dashes and spaces dropped. */
std::string plainName(const std::string& name) {
    std::string s = lower(trim(name));
    const auto keep = s.find_last_not_of(" -");
    // The tail goes only when a space and a dash directly follow the last other character: "Gain
    // --" becomes "gain", while "Gain-" keeps its dash. A name of nothing but dashes has no such
    // character and stays whole.
    if (keep != std::string::npos && keep + 1 < s.size() && s.find(" -", keep) == keep + 1) s.erase(keep + 1);
    return s;
}

// Empty text is no number, so a lone "#" or a name ending in ":" is not taken for an index.
bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Returns indices in rising order, which NAME:N counts on. Exact matches, apart from case and
// outer spaces, win over plain ones: with "Gain" and "Gain --", the text "gain" finds the first
// alone, while "gain -" matches neither exactly and finds both.
std::vector<int32_t> matching(const std::vector<std::string>& names, const std::string& wanted) {
    std::vector<int32_t> exact, plain;
    const std::string w = lower(trim(wanted));
    const std::string wp = plainName(wanted);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (lower(trim(names[i])) == w) exact.push_back(static_cast<int32_t>(i));
        if (!wp.empty() && plainName(names[i]) == wp) plain.push_back(static_cast<int32_t>(i));
    }
    return exact.empty() ? plain : exact;
}

// The numbers in which index into settable, so the text shows both ways to write each parameter:
// "'Gain:1' (#0), 'Gain:2' (#3)".
std::string listing(const std::vector<std::string>& settable, const std::vector<int32_t>& which) {
    std::string out;
    for (int32_t i : which) {
        out += (out.empty() ? "" : ", ") + std::string("'") + settable[static_cast<std::size_t>(i)] + "' (#" +
               std::to_string(i) + ")";
    }
    return out;
}

std::vector<std::string> reportedNames(const host::Plugin& plugin) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < plugin.numParams(); ++i) names.push_back(plugin.paramName(i));
    return names;
}

/** What a parameter can show, for messages: "'Threshold' shows -90 dB to -0.1 dB". */
std::string reach(const DisplayMap& map, const std::string& name) {
    std::string text = "'" + name + "' shows ";
    const std::string unit = map.unit().empty() ? "" : " " + map.unit();
    if (!map.stretches().empty()) {
        text += numberText(map.lowest()) + unit + " to " + numberText(map.highest()) + unit;
    }
    std::string words;
    for (const WordRun& w : map.words()) {
        // A word with several runs is listed once. Searching with the quotes keeps "On" from being
        // taken as listed because "One" is.
        if (words.find("'" + w.word + "'") == std::string::npos) words += (words.empty() ? "" : ", ") + ("'" + w.word + "'");
    }
    if (!words.empty()) text += (map.stretches().empty() ? "" : " and ") + words;
    if (map.stretches().empty() && words.empty()) text += "nothing it can be set by";
    return text;
}

}  // namespace

// Counts all names first, since the first of a shared name needs its number too. Names are
// compared by plainName but shown as reported, so "Mix", "Gain", "gain" give "Mix", "Gain:1",
// "gain:2".
std::vector<std::string> settableNames(const host::Plugin& plugin) {
    const std::vector<std::string> names = reportedNames(plugin);
    std::map<std::string, int> total, seen;
    for (const auto& n : names) ++total[plainName(n)];
    std::vector<std::string> out;
    for (const auto& n : names) {
        const std::string key = plainName(n);
        const std::string shown = trim(n).empty() ? n : trim(n);
        out.push_back(total[key] > 1 ? shown + ":" + std::to_string(++seen[key]) : shown);
    }
    return out;
}

ParameterSetting resolveSetting(const host::Plugin& plugin, const std::string& pluginName,
                                const std::string& assignment) {
    // Splits at the last "=", so a name may contain one: "A=B=0.5" is the value 0.5 for "A=B".
    const auto eq = assignment.rfind('=');
    if (eq == std::string::npos || eq == 0) {
        throw CliError(kExitUsage, "--set " + assignment + ": expected NAME=VALUE");
    }
    const std::string name = assignment.substr(0, eq);
    const std::string valueText = trim(assignment.substr(eq + 1));
    const int32_t count = plugin.numParams();
    if (count <= 0) throw CliError(kExitUsage, "--set " + assignment + ": " + pluginName + " has no parameters");

    const std::vector<std::string> names = reportedNames(plugin);
    const std::vector<std::string> settable = settableNames(plugin);
    std::vector<int32_t> all(static_cast<std::size_t>(count));
    for (int32_t i = 0; i < count; ++i) all[static_cast<std::size_t>(i)] = i;

    ParameterSetting setting;
    const std::string key = trim(name);
    const std::string digits = !key.empty() && key[0] == '#' ? key.substr(1) : key;
    // Names come before numbers: a parameter that is itself called "3" is found here, and only
    // when no name matches is "3" or "#3" read as an index.
    std::vector<int32_t> hits = matching(names, key);
    if (hits.empty() && allDigits(digits)) {
        // More than nine digits count as out of range without being converted, so neither strtol
        // nor the cast to int32_t below can overflow.
        const long index = digits.size() > 9 ? count : std::strtol(digits.c_str(), nullptr, 10);
        if (index >= count) {
            throw CliError(kExitUsage, "--set " + assignment + ": " + pluginName + " has parameters #0 to #" +
                                           std::to_string(count - 1));
        }
        hits = {static_cast<int32_t>(index)};
    }
    if (hits.empty()) {
        // NAME:N, the N-th parameter of a shared name.
        const auto colon = key.rfind(':');
        // Tried last and split at the last colon, so a name that contains a colon has already had
        // its chance to match whole.
        if (colon != std::string::npos && allDigits(key.substr(colon + 1))) {
            const std::vector<int32_t> shared = matching(names, key.substr(0, colon));
            const std::string nth = key.substr(colon + 1);
            // N counts from 1. An overlong number becomes 0, which the range check below rejects
            // like a written 0.
            const long n = nth.size() > 9 ? 0 : std::strtol(nth.c_str(), nullptr, 10);
            if (!shared.empty()) {
                if (n < 1 || n > static_cast<long>(shared.size())) {
                    throw CliError(kExitUsage, "--set " + assignment + ": " + pluginName + " has " +
                                                   std::to_string(shared.size()) + " parameters named '" +
                                                   trim(key.substr(0, colon)) + "': " + listing(settable, shared));
                }
                hits = {shared[static_cast<std::size_t>(n - 1)]};
            }
        }
    }
    if (hits.empty()) {
        throw CliError(kExitUsage, "--set " + assignment + ": " + pluginName + " has no parameter '" + key +
                                       "'; its parameters are " + listing(settable, all));
    }
    if (hits.size() > 1) {
        throw CliError(kExitUsage, "--set " + assignment + ": '" + key + "' names " + std::to_string(hits.size()) +
                                       " parameters of " + pluginName + ": " + listing(settable, hits) +
                                       "; pick one as NAME:N or #INDEX");
    }
    setting.index = hits.front();

    setting.request = valueText;
    const std::string& shown = settable[static_cast<std::size_t>(setting.index)];
    const std::string what = "--set " + assignment + ": ";
    if (valueText.empty()) throw CliError(kExitUsage, what + "no value given for '" + shown + "'");

    // A bare number is a raw value.
    errno = 0;
    char* end = nullptr;
    const float value = std::strtof(valueText.c_str(), &end);
    // The whole text must be used up, so "-20dB" stops at the "d" and goes on to the unit step.
    // "inf" and "nan" go on too, as a plug-in may show them as words.
    if (end != nullptr && *end == '\0' && std::isfinite(value)) {
        if (value < 0.0f || value > 1.0f) {
            // Scans the parameter just for the message: for -20 on a parameter in dB it suggests
            // "-20dB".
            const std::string unit = DisplayMap(plugin, setting.index).unit();
            throw CliError(kExitUsage, what + "raw values of '" + shown + "' lie from 0 to 1" +
                                           (unit.empty() ? std::string()
                                                         : "; to set what it shows, write the unit (" + valueText + unit + ")"));
        }
        setting.value = value;
        return setting;
    }

    // Else what the plug-in shows: one of its words, or a number in its unit.
    const DisplayMap map(plugin, setting.index);
    if (const auto word = map.word(valueText)) {
        setting.value = *word;
        return setting;
    }
    const auto inUnit = valueInUnit(valueText, map.unit());
    // No result means the text is not a number followed by a unit, and the message lists what is
    // shown; a result with an error means the units do not fit together.
    if (!inUnit) {
        throw CliError(kExitUsage, what + "'" + shown + "' does not show '" + valueText + "'; " + reach(map, shown));
    }
    if (!inUnit->error.empty()) throw CliError(kExitUsage, what + "'" + shown + "' " + inUnit->error);
    const auto nearest = map.nearest(inUnit->value);
    if (!nearest) throw CliError(kExitUsage, what + reach(map, shown));
    const double tolerance = nearest->resolution;
    // Half of the last shown digit is allowed beyond each end, because the display itself is
    // rounded. With one decimal and a lowest value of -90, -90.04 is accepted and -90.1 is
    // refused.
    if (inUnit->value < map.lowest() - tolerance || inUnit->value > map.highest() + tolerance) {
        throw CliError(kExitUsage, what + "out of reach; " + reach(map, shown));
    }
    // A value between two shown numbers takes the nearer one without a message; nearest->distance
    // is not looked at.
    setting.value = nearest->raw;
    return setting;
}

}  // namespace veskar::cli
