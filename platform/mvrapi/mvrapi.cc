// The shared framework library is the sum of its parts (see CMakeLists.txt);
// this file only gives the library a translation unit of its own.
extern "C" int mvrapi_library_present() { return 1; }
