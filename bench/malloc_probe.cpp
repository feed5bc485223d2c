// Says whether WebKit's own allocator serves this process, as the soak run checks before it
// starts: with it switched off (Malloc=1, or a sanitizer in the process) WebKit's blocks come
// from malloc, where AddressSanitizer or valgrind see every free. Built like the program, so in
// a sanitizer build it also asks the sanitizer whether it owns a block WebKit allocated.

#include <cstddef>
#include <cstdio>

// Exported by libjavascriptcoregtk; WebKit ships no header for them, and the names are its own.
// NOLINTBEGIN(readability-identifier-naming)
namespace WTF {
bool isFastMallocEnabled();
void* fastMalloc(std::size_t size);
void fastFree(void* p);
}  // namespace WTF
// NOLINTEND(readability-identifier-naming)

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_get_ownership(const volatile void* p);
#endif

int main() {
  const bool own = WTF::isFastMallocEnabled();
  void* block = WTF::fastMalloc(48);
  std::printf("WebKit's allocator: %s", own ? "on (its frees stay unseen)" : "off (malloc)");
#if defined(__SANITIZE_ADDRESS__)
  std::printf("; a WebKit block is %s by AddressSanitizer",
              __sanitizer_get_ownership(block) ? "owned" : "NOT owned");
#endif
  std::printf("\n");
  WTF::fastFree(block);
  return own ? 1 : 0;
}
