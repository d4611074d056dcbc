#include "httpext/loop_activity.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace lumo::httpext {

LoopActivity& LoopActivity::Of(const boost::asio::any_io_executor& executor) {
  return boost::asio::use_service<LoopActivity>(boost::asio::query(executor, boost::asio::execution::context));
}

}  // namespace lumo::httpext
