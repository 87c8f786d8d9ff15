// torvel-onefile: packs a directory into one self-extracting executable, and
// lists, verifies or extracts such executables.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <span>

#include "commit.h"  // generated: TORVEL_COMMIT
#include "packer/archive.h"
#include "packer/cache_command.h"
#include "packer/extract.h"
#include "packer/pack.h"
#include "packer/progress.h"
#include "packer/quote.h"
#include "paths/cache_dir.h"

// Bounds of the two launcher stubs built into this binary. Each pair becomes a span, and the
// cached stub is used only with --cache.
extern "C" const unsigned char torvel_stub_begin[];
extern "C" const unsigned char torvel_stub_end[];
extern "C" const unsigned char torvel_cached_stub_begin[];
extern "C" const unsigned char torvel_cached_stub_end[];

namespace {

using namespace torvel::pack;

// Exit 0 on success, 1 when the input or the operation fails, and 2 for command-line misuse.
constexpr int EXIT_INPUT = 1;
constexpr int EXIT_USAGE = 2;

int report(const Error& e) {
    fmt::print(stderr, "torvel-onefile: {}\n", e.message());
    return EXIT_INPUT;
}

// count(1, "record", "records") gives "1 record"; count(3, ...) gives "3 records".
std::string count(uint64_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

// For 5 records (1 executable, 3 files, 1 link) holding 2048 bytes this gives "5 records (1
// executable, 3 other files, 1 link), 2048 bytes of content". The executable count takes no noun.
std::string totals(const ArchiveInfo& i) {
    return fmt::format("{} ({} executable, {}, {}), {} of content", count(i.records, "record", "records"),
                       i.executables, count(i.files, "other file", "other files"), count(i.links, "link", "links"),
                       count(i.content_bytes, "byte", "bytes"));
}

// Prints each record as read_archive reaches it. Index 0 is the program entry, marked by '*' in
// text and "entry": true in JSON; JSON elements after the first are comma-prefixed.
class Lister : public RecordVisitor {
public:
    explicit Lister(bool json) : json_(json) {}
    Status begin(const RecordHeader& r) override {
        if (json_) {
            fmt::print("{}\n    {{{}, \"kind\": \"{}\", ", r.index ? "," : "", json_member("name", r.name), r.kind());
            if (r.link()) fmt::print("{}", json_member("target", r.target));
            else fmt::print("\"size\": {}", r.size);
            fmt::print(", \"entry\": {}}}", r.index == 0 ? "true" : "false");
        } else {
            // A link shows its quoted target after "->"; any other record shows its size in bytes.
            std::string what = r.link() ? "-> " + quote_for_line(r.target, true) : std::to_string(r.size);
            fmt::print("{} {:<10} {:>12}  {}\n", r.index == 0 ? '*' : ' ', r.kind(), what, quote_for_line(r.name));
        }
        return {};
    }

private:
    bool json_;
};

int run_list(const std::string& app, bool json) {
    // The JSON opening is printed before reading so that record objects stream out as they are
    // read.
    if (json) fmt::print("{{\n  \"records\": [");
    Lister lister(json);
    auto info = read_archive(app, lister);
    // stdout is buffered and stderr is not, so the records already printed are flushed before an
    // error message can appear after them.
    std::fflush(stdout);
    if (!info) return report(info.error());
    // The totals follow the records array. "cache" is null when the executable is not a cached
    // application.
    if (json)
        fmt::print("\n  ],\n  {},\n  \"records_count\": {},\n  \"content_bytes\": {},\n"
                   "  \"compressed_bytes\": {},\n  \"file_bytes\": {},\n  \"cache\": {}\n}}\n",
                   json_member("entry", info->entry), info->records, info->content_bytes, info->frame_size,
                   info->file_size,
                   info->cache ? fmt::format("{{{}, \"id\": \"{}\"}}", json_member("name", info->cache->name),
                                             info->cache->id)
                               : "null");
    else
        fmt::print("{}; program entry (*) {}\n", totals(*info), quote_for_line(info->entry));
    return 0;
}

// Verification runs read_archive to completion with a plain RecordVisitor and writes nothing.
// Success prints the totals along with launcher, frame and window sizes.
int run_verify(const std::string& app) {
    RecordVisitor nothing;
    auto info = read_archive(app, nothing);
    if (!info) return report(info.error());
    fmt::print("{}: OK: {}; launcher {} bytes, frame {} bytes, window {}{}\n", app, totals(*info), info->image_size,
               info->frame_size, human_bytes(info->window_size),
               info->cache ? fmt::format("; cached as {}, version {}", info->cache->name, info->cache->id) : "");
    return 0;
}

int run_extract(const std::string& app, const std::string& dir, bool force) {
    auto info = extract(app, dir, force);
    if (!info) return report(info.error());
    fmt::print("{}: extracted {} into {}\n", app, totals(*info), dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Packs a directory into one self-extracting executable for Linux x86-64, and lists,\n"
                 "verifies or extracts such executables.",
                 "torvel-onefile"};
    std::string version = "torvel-onefile " TORVEL_VERSION;
    // TORVEL_COMMIT may be an empty string; in that case the commit part is left out of the
    // version.
    if (*TORVEL_COMMIT) version += " (commit " TORVEL_COMMIT ")";
    cli.set_version_flag("--version", version);
    cli.require_subcommand(1);

    PackOptions po;
    std::string dir, output, entry, launcher;
    auto* pack_cmd = cli.add_subcommand("pack", "Pack DIR into one executable");
    pack_cmd->add_option("-o,--output", output, "Output file (default: DIR's name + \".bin\" here)");
    pack_cmd->add_option("-e,--entry", entry,
                         "Program entry, relative to DIR (default: the only executable file at DIR's top level)");
    // The range is checked after parsing (see below) so that the error can explain it. The level
    // defaults to DEFAULT_LEVEL.
    pack_cmd->add_option("-l,--level", po.level, fmt::format("zstd level {}..{}", MIN_LEVEL, MAX_LEVEL))
        ->default_val(DEFAULT_LEVEL);
    // Accepts 1 to 200. Left unset, make_cctx uses every core this process may run on.
    pack_cmd->add_option("-T,--threads", po.threads, "Compression threads (default: all cores); does not change "
                                                     "the output")
        ->check(CLI::Range(1, 200));
    pack_cmd->add_flag("--long", po.long_mode, "Long distance matching with a 128 MiB window");
    pack_cmd->add_flag("-q,--quiet", po.quiet, "No progress and no summary");
    pack_cmd->add_flag("-v,--verbose", po.verbose, "List each record as it is packed, names quoted as by list");
    pack_cmd->add_option("--launcher", launcher, "Launcher stub to use instead of the built-in one");
    std::string cache_name;
    bool cached = false;
    auto* cache_flag = pack_cmd->add_flag("--cache", cached, "Make a cached application: unpacked once, into the "
                                                     "user's cache, and started from there afterwards");
    // --name is accepted only together with --cache.
    pack_cmd->add_option("--name", cache_name, "Its directory in the cache (default: the output's name "
                                               "without \".bin\")")
        ->needs(cache_flag);
    pack_cmd->add_option("DIR", dir, "Directory to pack")->required();

    std::string app, out_dir;
    bool json = false, force = false;
    auto* list_cmd = cli.add_subcommand("list", "List the records of a packed executable");
    list_cmd->add_flag("--json", json, "Print JSON");
    list_cmd->footer(fmt::format("{}\n"
                                 "With --json, names and targets are JSON strings, UTF-8 as itself. One that is\n"
                                 "not valid UTF-8 shows each bad byte as U+FFFD and comes with \"name_base64\"\n"
                                 "(\"target_base64\", \"entry_base64\") holding its exact bytes.",
                                 QUOTING_NOTE));
    list_cmd->add_option("APP", app, "Packed executable")->required();

    auto* verify_cmd = cli.add_subcommand("verify", "Check a packed executable without writing anything");
    verify_cmd->add_option("APP", app, "Packed executable")->required();

    auto* extract_cmd = cli.add_subcommand("extract", "Unpack a packed executable's records into DIR");
    extract_cmd->add_flag("--force", force, "Overwrite existing files");
    extract_cmd->add_option("APP", app, "Packed executable")->required();
    extract_cmd->add_option("DIR", out_dir, "Target directory")->required();

    CacheArgs cache_args;
    auto* cache_cmd = add_cache_command(cli, cache_args);

    // CLI11 would only say that a subcommand is required.
    if (argc > 1 && argv[1][0] != '-') {
        bool known = false;
        // An empty filter makes get_subcommands return every registered subcommand.
        for (const auto* sub : cli.get_subcommands({})) known |= sub->get_name() == argv[1];
        if (!known) {
            fmt::print(stderr, "torvel-onefile: unknown command '{}' (pack, list, verify, extract, cache; see --help)\n",
                       argv[1]);
            return EXIT_USAGE;
        }
    }

    try {
        cli.parse(argc, argv);
        // An out-of-range level is thrown as a CLI11 validation error, so it takes the same exit
        // path as other usage errors.
        if (po.level < MIN_LEVEL || po.level > MAX_LEVEL)
            throw CLI::ValidationError(
                "--level", fmt::format("level {} is outside {}..{}: higher (ultra) levels need 32 to 128 MiB "
                                       "windows, up to the most the launcher accepts, and that much memory "
                                       "on every start",
                                       po.level, MIN_LEVEL, MAX_LEVEL));
    } catch (const CLI::ParseError& e) {
        // cli.exit prints help, version or the error and returns its code. --help and --version
        // stay 0; everything else becomes 2.
        return cli.exit(e) == 0 ? 0 : EXIT_USAGE;
    }

    if (*pack_cmd) {
        po.dir = dir;
        po.output = output;
        if (!entry.empty()) po.entry = entry;
        if (!launcher.empty()) po.launcher = launcher;
        po.stub = std::span<const unsigned char>(torvel_stub_begin, torvel_stub_end);
        if (cached) {
            // The default applies only when --name was not given at all; an explicit empty --name
            // stays empty and is rejected below. For example, DIR "site" with no -o gives output
            // "site.bin" and cache name "site".
            if (cache_name.empty() && pack_cmd->count("--name") == 0) {
                auto out = output.empty() ? default_output(dir) : Result<std::filesystem::path>(output);
                if (!out) return report(out.error());
                cache_name = default_cache_name(*out);
            }
            if (!is_cache_name(cache_name.c_str())) {
                fmt::print(stderr, "torvel-onefile: pack: cache name \"{}\" cannot be a directory name (1 to 255 "
                                   "bytes, no '/', not \".\" or \"..\"){}\n",
                           cache_name, pack_cmd->count("--name") ? "" : "; give one with --name");
                return EXIT_USAGE;
            }
            po.cache_name = cache_name;
            // Both stubs are set here; copy_stub picks the cached one because cache_name is now
            // set.
            po.cached_stub = std::span<const unsigned char>(torvel_cached_stub_begin, torvel_cached_stub_end);
        }
        auto s = pack(po);
        return s ? 0 : report(s.error());
    }
    // Exactly one subcommand was parsed, so extract is the only case left at the end.
    if (*cache_cmd) return run_cache_command(cache_args);
    if (*list_cmd) return run_list(app, json);
    if (*verify_cmd) return run_verify(app);
    return run_extract(app, out_dir, force);
}
