// Boost.JSON in header-only mode: its compiled part lives in this one file,
// so that the library is built once for the whole program.
#include <boost/json/src.hpp>
