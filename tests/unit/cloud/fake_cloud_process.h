#pragma once
// The black-box suite's fake cloud service, run as a child process for the cloud unit tests.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "cannotrun.h"

namespace orv::cloud::testing {

namespace fs = std::filesystem;

inline constexpr const char* kPython = "/usr/bin/python3";

inline fs::path fakeScript() {
    return fs::path(ORV_TESTS_DIR) / "e2e" / "fakes" / "cloud.py";
}

// The fake cloud service as a child: commands go to its standard input, its reports
// ("CA", "PORT", "REQUEST", "OK") come back line by line. A line that does not come within
// 30 s reads as the end, so that a missing request fails the test instead of hanging it.
class FakeCloudProcess {
public:
    bool start(const fs::path& pki) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            const std::string script = fakeScript().string();
            const std::string dir = pki.string();
            ::execl(kPython, kPython, script.c_str(), "--pki", dir.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        if (pid_ < 0) return false;
        toChild_ = in[1];
        fromChild_ = out[0];
        for (std::string line; readLine(line);) {
            if (line.rfind("CA ", 0) == 0) ca_ = line.substr(3);
            if (line.rfind("PORT ", 0) == 0) {
                port_ = line.substr(5);
                return !ca_.empty();
            }
        }
        return false;
    }

    ~FakeCloudProcess() {
        if (toChild_ >= 0) ::close(toChild_);
        if (pid_ > 0) {
            // The fake keeps nothing that needs a clean end.
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fromChild_ >= 0) ::close(fromChild_);
    }

    bool readLine(std::string& line) {
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            pollfd p{fromChild_, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) return false;
            char chunk[4096];
            const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    bool command(const std::string& text) {
        const std::string line = text + "\n";
        if (::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return false;
        for (std::string reply; readLine(reply);) {
            if (reply == "OK") return true;
            if (reply.rfind("ERROR", 0) == 0) return false;
        }
        return false;
    }

    bool reply(const std::string& word, const nlohmann::json& body) {
        return command("reply " + word + " " + body.dump());
    }

    // The next request that the fake reports; null when none comes.
    nlohmann::json nextRequest() {
        for (std::string line; readLine(line);)
            if (line.rfind("REQUEST ", 0) == 0) return nlohmann::json::parse(line.substr(8));
        return nullptr;
    }

    std::string url() const { return "https://127.0.0.1:" + port_ + "/"; }
    const std::string& ca() const { return ca_; }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
    std::string ca_, port_;
};

}  // namespace orv::cloud::testing
