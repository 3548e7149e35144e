// tvmenu: plays the menu system for tests. It makes a global block in shared
// memory, starts a program with the block address argument after the
// arguments it was given, waits for it, shows the block as the program left
// it, removes the block and ends with the program's exit status.
//
//   tvmenu [options] -- PROGRAM [ARGUMENTS...]
//     --form C|P          texts NUL-terminated (C, the default) or length-prefixed (P)
//     --address SSSS:OOOO block address in hexadecimal (default: segment from the process id, offset 0010)
//     --prefixed-name     the block name as a length byte and eight characters
//     --operator TEXT  --system TEXT  --licensee TEXT  --reserved TEXT  --access N
//     --no-block          pass the argument but make no block (an address with nothing there)
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "menu_block.h"
#include "platform/shared_memory.h"
#include "startup/global_block.h"

namespace {

constexpr const char* usage =
    "usage: tvmenu [--form C|P] [--address SSSS:OOOO] [--prefixed-name] [--no-block]\n"
    "              [--operator T] [--system T] [--licensee T] [--reserved T] [--access N]\n"
    "              -- PROGRAM [ARGUMENTS...]\n";
constexpr int usage_status = 64;
constexpr int start_failed_status = 127;

struct Options {
    MenuBlockFields fields;
    std::uint32_t address = (static_cast<std::uint32_t>(getpid() & 0xFFFF) << 16) | 0x0010u;
    bool make_block = true;
    std::vector<char*> program;
};

bool parse_address(const char* text, std::uint32_t& address) {
    unsigned segment = 0, offset = 0;
    char end = 0;
    if (std::sscanf(text, "%x:%x%c", &segment, &offset, &end) != 2 || segment > 0xFFFF || offset > 0xFFFF)
        return false;
    address = (segment << 16) | offset;
    return true;
}

bool parse(int argc, char** argv, Options& options) {
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string option = argv[i];
        const bool has_value = i + 1 < argc;
        if (option == "--prefixed-name") {
            options.fields.name_length_prefixed = true;
        } else if (option == "--no-block") {
            options.make_block = false;
        } else if (!has_value) {
            return false;
        } else if (option == "--form") {
            const std::string form = argv[++i];
            if (form != "C" && form != "P") return false;
            options.fields.string_format = form[0];
        } else if (option == "--address") {
            if (!parse_address(argv[++i], options.address)) return false;
        } else if (option == "--operator") {
            options.fields.operator_name = argv[++i];
        } else if (option == "--system") {
            options.fields.system_name = argv[++i];
        } else if (option == "--licensee") {
            options.fields.licensee_name = argv[++i];
        } else if (option == "--reserved") {
            options.fields.reserved_text = argv[++i];
        } else if (option == "--access") {
            options.fields.access_level = static_cast<std::uint8_t>(std::atoi(argv[++i]));
        } else {
            return false;
        }
    }
    if (i >= argc - 1) return false;
    options.program.assign(argv + i + 1, argv + argc);
    return true;
}

// A field shown as the block's current string format says it is stored.
std::string field_shown(const std::uint8_t* field, std::size_t capacity, char format) {
    if (format != 'P') return menu_block_detail::field_text(field, capacity);
    std::size_t length = field[0];
    if (length > capacity - 1) length = capacity - 1;
    return std::string(reinterpret_cast<const char*>(field + 1), length);
}

void block_print(const std::uint8_t* block) {
    const std::uint8_t* data = block + block_header_size;
    const char format = static_cast<char>(data[string_format_offset]);
    std::printf("---- global block ----\n");
    std::printf("name: %s\n", block[0] == 8 ? "length-prefixed" : "NUL-terminated");
    std::printf("size: %u\n", static_cast<unsigned>(menu_block_size(block)));
    std::printf("operator_name: \"%s\"\n", field_shown(data + operator_name_offset, operator_name_size, format).c_str());
    std::printf("system_name: \"%s\"\n", field_shown(data + system_name_offset, system_name_size, format).c_str());
    std::printf("access_level: %u\n", static_cast<unsigned>(data[access_level_offset]));
    std::printf("licensee_name: \"%s\"\n", field_shown(data + licensee_name_offset, licensee_name_size, format).c_str());
    std::printf("reserved_text: \"%s\"\n", field_shown(data + reserved_text_offset, reserved_text_size, format).c_str());
    std::printf("string_format: %c\n", format);
    std::fflush(stdout);
}

int program_run(const Options& options, const std::string& block_argument) {
    std::vector<char*> argv = options.program;
    std::string argument = block_argument;
    argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) return start_failed_status;
    if (child == 0) {
        execvp(argv[0], argv.data());
        std::perror(argv[0]);
        _exit(start_failed_status);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return start_failed_status;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fputs(usage, stderr);
        return usage_status;
    }
    std::uint8_t* block = nullptr;
    if (options.make_block) {
        block = shared_block_create(options.address, block_total_size);
        if (block == nullptr) {
            std::fprintf(stderr, "tvmenu: cannot make the global block\n");
            return start_failed_status;
        }
        menu_block_write(block, options.fields);
    }
    char encoded[9];
    const int status = program_run(options, std::string("TVGV") + block_address_encode(encoded, options.address));
    if (block != nullptr) {
        block_print(block);
        shared_block_unmap(block, block_total_size);
        shared_block_remove(options.address);
    }
    return status;
}
