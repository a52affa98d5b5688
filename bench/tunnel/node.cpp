// A relay node stand-in for the tunnel benchmark, quick enough not to be what is measured.
//
// Usage: node CERT KEY [FRAME-MIB]
//
// Listens on three loopback ports and prints them: "CONTROL <port>" (TLS, relay frames: a
// 4-byte big-endian length that counts itself, then one JSON object), "TUNNEL <port>" (the
// program dials in here when told to) and "CLIENT <port>" (phones connect here). A login frame
// gets {"action":"logon"} and the line "LOGGEDIN" on standard output; a heartbeat gets
// {"action":"msgrcvd"}. Each client connection makes the node send {"action":"createtunnel",
// "content":"x:<tunnel port>"} to the newest logged-in control connection; the next connection
// on the tunnel port is paired with the oldest waiting client and bytes are moved both ways
// with splice(2), never copied through user space. The line "FLOOD ON" on standard input
// makes the node send large frames ({"action":"msgrcvd"} padded with an array of numbers to
// FRAME-MIB MiB, default 15) back to back on the newest logged-in control connection, until
// "FLOOD OFF", which prints "FRAMES <count sent>". Runs until killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

int listenOn(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 512) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int acceptOn(int listener) {
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        if (errno != EINTR && errno != ECONNABORTED) {
            std::perror("accept");
            std::exit(1);
        }
    }
}

std::string frame(const std::string& json) {
    const std::uint32_t n = static_cast<std::uint32_t>(json.size() + 4);
    std::string out(4, '\0');
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out + json;
}

// The text value of a top-level member of a compact JSON object, enough for "type".
std::string member(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\"";
    auto at = json.find(key);
    if (at == std::string::npos) return {};
    at = json.find_first_not_of(" \t\r\n:", at + key.size());
    if (at == std::string::npos || json[at] != '"') return {};
    auto end = json.find('"', at + 1);
    return end == std::string::npos ? std::string() : json.substr(at + 1, end - at - 1);
}

// One control connection. Only its own thread touches the TLS object; others queue frames
// and wake it through a pipe.
struct Control {
    SSL* ssl = nullptr;
    int fd = -1;
    int wake[2] = {-1, -1};
    std::mutex lock;
    std::deque<std::string> outbox;
    std::atomic<bool> open{true};

    void post(std::string bytes) {
        {
            std::lock_guard g(lock);
            outbox.push_back(std::move(bytes));
        }
        char c = 1;
        (void)!write(wake[1], &c, 1);
    }
};

struct Node {
    SSL_CTX* tls = nullptr;
    std::string bigFrame;
    std::atomic<bool> flood{false};
    std::atomic<long> floodFrames{0};
    int tunnelPort = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::shared_ptr<Control> current;  // the newest logged-in control connection
    std::deque<int> waitingClients;
};

bool sendAll(SSL* ssl, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void serveControl(Node& node, int fd) {
    auto c = std::make_shared<Control>();
    c->fd = fd;
    if (pipe2(c->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(fd);
        return;
    }
    c->ssl = SSL_new(node.tls);
    SSL_set_fd(c->ssl, fd);
    std::string in;
    if (SSL_accept(c->ssl) == 1) {
        char buf[16384];
        for (bool alive = true; alive;) {
            bool flooding = false;
            if (node.flood) {
                std::lock_guard g(node.lock);
                flooding = node.current == c;
            }
            if (flooding) {
                alive = sendAll(c->ssl, node.bigFrame);
                ++node.floodFrames;
            }
            if (SSL_pending(c->ssl) == 0) {
                pollfd p[2] = {{fd, POLLIN, 0}, {c->wake[0], POLLIN, 0}};
                if (poll(p, 2, flooding ? 0 : 200) < 0 && errno != EINTR) break;
                if (p[1].revents & POLLIN) {
                    char drain[64];
                    while (read(c->wake[0], drain, sizeof drain) > 0) {
                    }
                    std::deque<std::string> out;
                    {
                        std::lock_guard g(c->lock);
                        out.swap(c->outbox);
                    }
                    for (auto& bytes : out) alive = alive && sendAll(c->ssl, bytes);
                }
                if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            }
            int n = SSL_read(c->ssl, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            while (in.size() >= 4) {
                const std::uint32_t len = (std::uint32_t(std::uint8_t(in[0])) << 24) |
                                          (std::uint32_t(std::uint8_t(in[1])) << 16) |
                                          (std::uint32_t(std::uint8_t(in[2])) << 8) | std::uint8_t(in[3]);
                if (len < 4) {
                    alive = false;
                    break;
                }
                if (in.size() < len) break;
                const std::string json = in.substr(4, len - 4);
                in.erase(0, len);
                const std::string type = member(json, "type");
                if (type == "login") {
                    alive = alive && sendAll(c->ssl, frame(R"({"action":"logon"})"));
                    {
                        std::lock_guard g(node.lock);
                        node.current = c;
                    }
                    node.changed.notify_all();
                    std::printf("LOGGEDIN\n");
                    std::fflush(stdout);
                } else if (type == "ping") {
                    alive = alive && sendAll(c->ssl, frame(R"({"action":"msgrcvd"})"));
                }
            }
        }
    }
    c->open = false;
    {
        std::lock_guard g(node.lock);
        if (node.current == c) node.current.reset();
    }
    SSL_free(c->ssl);
    close(fd);
    close(c->wake[0]);
    close(c->wake[1]);
}

// Moves bytes from one socket to the other through a pipe until the end of the stream, then
// passes the end on.
void pump(int from, int to) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    fcntl(p[0], F_SETPIPE_SZ, 1 << 20);
    for (;;) {
        ssize_t n = splice(from, nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE | SPLICE_F_MORE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bool ok = true;
        while (n > 0) {
            ssize_t m = splice(p[0], nullptr, to, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) {
                ok = false;
                break;
            }
            n -= m;
        }
        if (!ok) break;
    }
    shutdown(to, SHUT_WR);
    shutdown(from, SHUT_RD);
    close(p[0]);
    close(p[1]);
}

void bridge(int client, int tunnel) {
    std::thread up(pump, client, tunnel);
    pump(tunnel, client);
    up.join();
    close(client);
    close(tunnel);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: node CERT KEY [FRAME-MIB]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);  // a probe that hangs up mid-handshake must not end the node
    Node node;
    node.tls = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(node.tls, argv[1]) != 1 ||
        SSL_CTX_use_PrivateKey_file(node.tls, argv[2], SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    int controlPort = 0, clientPort = 0;
    const int control = listenOn(controlPort);
    const int tunnel = listenOn(node.tunnelPort);
    const int clients = listenOn(clientPort);
    std::printf("CONTROL %d\nTUNNEL %d\nCLIENT %d\n", controlPort, node.tunnelPort, clientPort);
    std::fflush(stdout);

    // {"action":"msgrcvd","pad":[0,0,...]}: an acknowledgement that costs its whole parse.
    const std::size_t frameBytes = (argc == 4 ? std::stoul(argv[3]) : 15) << 20;
    std::string json = R"({"action":"msgrcvd","pad":[0)";
    while (json.size() + 2 + 4 < frameBytes) json += ",0";
    node.bigFrame = frame(json + "]}");
    std::thread([&node] {
        char line[64];
        while (std::fgets(line, sizeof line, stdin)) {
            if (std::strncmp(line, "FLOOD ON", 8) == 0) {
                node.floodFrames = 0;
                node.flood = true;
            } else if (std::strncmp(line, "FLOOD OFF", 9) == 0) {
                node.flood = false;
                std::printf("FRAMES %ld\n", node.floodFrames.load());
                std::fflush(stdout);
            }
        }
    }).detach();

    std::thread([&node, control] {
        for (;;) std::thread(serveControl, std::ref(node), acceptOn(control)).detach();
    }).detach();
    std::thread([&node, tunnel] {
        for (;;) {
            const int fd = acceptOn(tunnel);
            int client = -1;
            {
                std::lock_guard g(node.lock);
                if (!node.waitingClients.empty()) {
                    client = node.waitingClients.front();
                    node.waitingClients.pop_front();
                }
            }
            if (client < 0) {
                close(fd);  // nobody asked for it
                continue;
            }
            std::thread(bridge, client, fd).detach();
        }
    }).detach();
    const std::string order =
        frame(R"({"action":"createtunnel","content":"x:)" + std::to_string(node.tunnelPort) + R"("})");
    for (;;) {
        const int fd = acceptOn(clients);
        std::unique_lock g(node.lock);
        node.changed.wait(g, [&] { return node.current && node.current->open; });
        node.waitingClients.push_back(fd);
        auto c = node.current;
        g.unlock();
        c->post(order);
    }
}
