// The awaitable type of the runtime's coroutines, for headers that only name it in declarations
// (`runtime::Task<Result<Json>> body();`, a `std::function` returning one). It declares the two
// Asio types it names and includes nothing of Asio, so a header that includes it costs nothing.
// The .cpp file that defines, awaits or spawns a coroutine includes core/runtime_asio.h, which
// brings Asio itself; a header that needs a complete Task (an inline coroutine, a member of that
// type) includes core/runtime_asio.h as well.
#pragma once

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace quilm::runtime {

// Asio's default executor is named explicitly: its own declaration gives the default argument.
template <class T = void>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace quilm::runtime
