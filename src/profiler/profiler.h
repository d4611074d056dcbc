// The profiling endpoint for the program's own developers, switched on by the hidden
// "--pprof" option of the tunnel commands. It serves, on 127.0.0.1 only (the profiles expose
// the program's internals) and port PROFILER_PORT (default 6060), requests whose Host is
// 127.0.0.1:PORT or localhost:PORT (others get 403, as at the inspector):
//
//   /debug/pprof/            index of the profiles below
//   /debug/pprof/profile     CPU profile in the pprof format, ?seconds=N (default 30, at most 300)
//   /debug/pprof/symbol      function names of code addresses (the pprof symbol protocol)
//   /debug/pprof/heap        allocator statistics as text
//   /debug/pprof/threads     the program's threads and their states as text
//   /debug/pprof/trace       execution traces are not recorded by this build: 501
//
// A failure to listen ends the program ("Can not start pprof webserver, err: ...").
#pragma once

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lumo::profiler {

// CheckAndStart starts the endpoint on io when enabled; without it nothing is opened and
// PROFILER_PORT is not read.
void CheckAndStart(bool enabled, boost::asio::io_context& io);

}  // namespace lumo::profiler
