// Test helper: the Noise_XX_25519_ChaChaPoly_SHA256 cases of the published Noise test vectors
// that Debian installs with the flynn/noise Go sources.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace orva::test {

inline std::string noise_vectors_path() {
    if (const char* path = std::getenv("ORVA_NOISE_VECTORS")) return path;
    return "/usr/share/gocode/src/github.com/flynn/noise/vectors.txt";
}

/// One case: its key=value lines.
using NoiseVector = std::map<std::string, std::string>;

/// Every XX case of the file (cases are separated by blank lines), in file order.
inline std::vector<NoiseVector> noise_xx_vectors() {
    std::ifstream in(noise_vectors_path());
    std::vector<NoiseVector> out;
    NoiseVector current;
    auto finish = [&] {
        if (current["handshake"] == "Noise_XX_25519_ChaChaPoly_SHA256") out.push_back(current);
        current.clear();
    };
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            finish();
            continue;
        }
        auto eq = line.find('=');
        if (eq != std::string::npos) current[line.substr(0, eq)] = line.substr(eq + 1);
    }
    finish();
    return out;
}

}  // namespace orva::test
