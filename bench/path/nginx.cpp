/*
 * Writes an nginx configuration into a directory and returns the command that runs nginx on it,
 * with a port check for the launcher. StaticServer and ReverseProxyServer produce the server block
 * that Nginx places inside its http section; the port in the block has to be the one passed to
 * Nginx, since that is the one probed.
 */
#include "nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace lumo::bench {
namespace {

// A completed TCP connect to loopback counts as an answer; no request is sent.
bool Answers(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

Contender Nginx(const std::string& dir, const std::string& name, std::uint16_t port, int workers,
                const std::string& serverBlock) {
  const std::string conf = dir + "/" + name + ".conf";
  // The temporary stream closes at the end of this statement, so the file is complete before nginx
  // can be launched. "daemon off" keeps the launched process as nginx's master instead of letting
  // it fork away.
  std::ofstream(conf) << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes " << workers
                      << ";\ndaemon off;\npid " << dir << "/" << name << ".pid;\nerror_log " << dir << "/" << name
                      << ".log warn;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
                      << "  keepalive_requests 1000000;\n  client_body_temp_path " << dir << "/" << name
                      << "-body;\n  proxy_temp_path " << dir << "/" << name << "-proxy;\n  " << serverBlock << "\n}\n";
  Contender c{name, {"/usr/sbin/nginx", "-c", conf, "-p", dir}};
  // The port is fixed beforehand, so the text passed in is ignored and nullopt means not listening
  // yet.
  c.findPort = [port](const std::string&) -> std::optional<std::uint16_t> {
    if (!Answers(port)) return std::nullopt;
    return port;
  };
  return c;
}

std::string StaticServer(std::uint16_t port, const std::string& root) {
  return "server { listen 127.0.0.1:" + std::to_string(port) + "; root " + root + "; }";
}

// Reusing upstream connections takes HTTP/1.1 and the emptied Connection header along with
// keepalive: a "close" passed on would end the connection after each answer.
std::string ReverseProxyServer(std::uint16_t port, std::uint16_t upstream) {
  return "upstream local { server 127.0.0.1:" + std::to_string(upstream) +
         "; keepalive 64; }\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(port) +
         ";\n"
         "    location / {\n"
         "      proxy_pass http://local;\n"
         "      proxy_http_version 1.1;\n"
         "      proxy_set_header Connection \"\";\n"
         "      proxy_set_header Host $host;\n"
         "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
         "      proxy_buffering off;\n"
         "    }\n"
         "  }";
}

}  // namespace lumo::bench
