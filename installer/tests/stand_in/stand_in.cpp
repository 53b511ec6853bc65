// The installer tests' stand-in for the browser. When ORVA_STAND_IN_RECORD names a file, it
// appends one line: its working folder, then each argument, separated by tabs. When
// ORVA_STAND_IN_WAIT is set, it then waits until its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
    if (const char* record = std::getenv("ORVA_STAND_IN_RECORD")) {
        char folder[4096];
        std::string line = getcwd(folder, sizeof folder) ? folder : "?";
        for (int i = 1; i < argc; ++i) line += std::string("\t") + argv[i];
        line += '\n';
        if (FILE* out = std::fopen(record, "a")) {
            std::fputs(line.c_str(), out);
            std::fclose(out);
        }
    }
    if (std::getenv("ORVA_STAND_IN_WAIT")) {
        char byte;
        while (read(0, &byte, 1) > 0) {}
    }
    return 0;
}
