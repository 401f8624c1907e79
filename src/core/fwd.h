// The classes of the core area that other headers only name (by pointer, reference or smart
// pointer): include this instead of writing the declarations by hand.
#pragma once

namespace quilm {
class Clock;
}  // namespace quilm

namespace quilm::sqlite {
class Connection;
class Row;
}  // namespace quilm::sqlite

namespace quilm::http {
class Client;
}  // namespace quilm::http
