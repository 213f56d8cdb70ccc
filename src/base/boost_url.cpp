// Boost.URL ships no library in this Boost; its sources are compiled once,
// here, for every unit that parses or encodes URLs.
#include <boost/url/src.hpp>
