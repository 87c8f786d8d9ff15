// The `cache` command of torvel-onefile.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace torvel::pack {

struct CacheArgs {
    CLI::App* list = nullptr;
    CLI::App* clean = nullptr;
    bool json = false;
    bool all = false;
    std::vector<std::string> names;
};

// Adds `cache list` and `cache clean` to `cli`; returns the `cache` command.
CLI::App* add_cache_command(CLI::App& cli, CacheArgs& args);

// Runs the parsed command; returns the exit status.
int run_cache_command(const CacheArgs& args);

}  // namespace torvel::pack
