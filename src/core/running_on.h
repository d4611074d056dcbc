// Whether the calling thread is running work of an executor now, so that a call may go to
// what lives there at once instead of being posted. any_io_executor does not say; the
// executors this program runs its loops with do. For any other the answer is no, and the
// caller posts as before.
#pragma once

#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <typeinfo>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace lumo::core {

// target<T>() casts without looking (Boost 1.74), hence the type test first.
[[nodiscard]] inline bool RunningOn(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  using Loop = asio::io_context::executor_type;
  using Strand = asio::strand<Loop>;
  if (!executor) return false;
  const std::type_info& type = executor.target_type();
  if (type == typeid(Loop)) return executor.target<Loop>()->running_in_this_thread();
  if (type == typeid(Strand)) return executor.target<Strand>()->running_in_this_thread();
  return false;
}

}  // namespace lumo::core
