// `torvel-onefile cache list [--json]` and `cache clean [--all] [NAME...]`.
#include "packer/cache_command.h"

#include <fmt/format.h>

#include <cstdio>

#include "packer/cache.h"
#include "packer/progress.h"
#include "packer/quote.h"

namespace torvel::pack {

// Registers `cache` with exactly one of `list` or `clean` required, and keeps both subcommand
// pointers in `args` so that run_cache_command can later tell which one the parser selected.
CLI::App* add_cache_command(CLI::App& cli, CacheArgs& args) {
    auto* cache = cli.add_subcommand("cache", "List or clean the cache of cached applications");
    cache->require_subcommand(1);
    args.list = cache->add_subcommand("list", "List every cached version: name, id, size, last use, in use");
    args.list->add_flag("--json", args.json, "Print JSON");
    args.clean = cache->add_subcommand("clean", "Remove cached versions that no run uses");
    args.clean->add_flag("--all", args.all, "Every version, not only those unused for 30 days");
    args.clean->add_option("NAME", args.names, "Only these applications");
    return cache;
}

namespace {

int run_list(const CacheArgs& args) {
    auto base = cache_base();
    if (!base) {
        fmt::print(stderr, "torvel-onefile: {}\n", base.error().message());
        return 1;
    }
    auto versions = list_cache(*base);
    if (!versions) {
        fmt::print(stderr, "torvel-onefile: {}\n", versions.error().message());
        return 1;
    }
    // The JSON array is built by hand. Each element is prefixed by a comma except the first, so an
    // empty cache prints "[]" and a non-empty one closes on its own line.
    if (args.json) {
        fmt::print("[");
        for (size_t i = 0; i < versions->size(); ++i) {
            const auto& v = (*versions)[i];
            fmt::print("{}\n  {{{}, \"id\": \"{}\", \"bytes\": {}, \"last_used\": \"{}\", \"in_use\": {}}}",
                       i ? "," : "", json_member("name", v.name), v.id, v.bytes, iso_utc(v.last_used),
                       v.in_use ? "true" : "false");
        }
        fmt::print("{}]\n", versions->empty() ? "" : "\n");
        return 0;
    }
    // The "nothing cached" message is only for the text form; JSON reports an empty cache as an
    // empty array.
    if (versions->empty()) {
        fmt::print("nothing cached in {}\n", base->string());
        return 0;
    }
    for (const auto& v : *versions)
        fmt::print("{}  {}  {:>10}  last used {}{}\n", v.name, v.id, human_bytes(v.bytes), iso_utc(v.last_used),
                   v.in_use ? "  in use" : "");
    return 0;
}

int run_clean(const CacheArgs& args) {
    auto base = cache_base();
    if (!base) {
        fmt::print(stderr, "torvel-onefile: {}\n", base.error().message());
        return 1;
    }
    int status = 0;
    // Every line is printed, errors to stderr and the rest to stdout. A single error line makes
    // the exit status 1, but the lines after it are still printed.
    for (const auto& line : clean_cache(*base, args.names, args.all)) {
        if (line.error) {
            fmt::print(stderr, "torvel-onefile: {}\n", line.text);
            status = 1;
        } else {
            fmt::print("{}\n", line.text);
        }
    }
    return status;
}

}  // namespace

// Because `cache` requires exactly one subcommand, anything that is not `list` is `clean`.
int run_cache_command(const CacheArgs& args) { return *args.list ? run_list(args) : run_clean(args); }

}  // namespace torvel::pack
