// Certificate files for the TLS tests, made with the openssl command line in
// a temporary folder that is removed afterwards. Header-only, without the
// hub's libraries; tls_test_server.h loads such a file into the hub.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tls_test {

namespace fs = std::filesystem;

class temp_folder {
public:
    temp_folder() {
        std::string tmpl = (fs::temp_directory_path() / "relay_tls_XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr)
            path_ = tmpl;
    }
    ~temp_folder() {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    bool ok() const { return !path_.empty(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool write_all(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
    return static_cast<bool>(f);
}

// A P-256 key in <dir>/<name>.key.
inline bool make_key(const fs::path& dir, const std::string& name) {
    return run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" +
               (dir / (name + ".key")).string() + "'");
}

// A self-signed certificate for <name>.key in <dir>/<name>.crt whose
// notAfter lies `days` days from now: 30 is valid, 0 has just expired,
// -1 expired a day ago (the command line takes nothing earlier).
inline bool make_cert(const fs::path& dir, const std::string& name, int days) {
    std::string key = (dir / (name + ".key")).string();
    std::string crt = (dir / (name + ".crt")).string();
    std::string csr = (dir / (name + ".csr")).string();
    return run("openssl req -new -key '" + key + "' -subj /CN=localhost -out '" + csr + "'") &&
           run("openssl x509 -req -in '" + csr + "' -signkey '" + key + "' -days " + std::to_string(days) + " -out '" +
               crt + "'");
}

// <dir>/<file>: the certificate of `cert_name` followed by the key of
// `key_name`, as the hub's one PEM file holds them.
inline bool make_bundle(const fs::path& dir, const std::string& file, const std::string& cert_name,
                        const std::string& key_name) {
    std::string crt = read_all(dir / (cert_name + ".crt"));
    std::string key = read_all(dir / (key_name + ".key"));
    return !crt.empty() && !key.empty() && write_all(dir / file, crt + key);
}

inline std::u16string to_u16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// <dir>/<file>: a valid self-signed certificate for localhost with its own
// key, as the hub's one PEM file holds them.
inline bool make_server_pem(const fs::path& dir, const std::string& file) {
    return make_key(dir, "s") && make_cert(dir, "s", 30) && make_bundle(dir, file, "s", "s");
}

}  // namespace tls_test
