// The I/O floor of a conversion: reads the source in 1 MiB pieces and
// writes as many bytes as the target holds, in 1 MiB pieces, and nothing
// else. A conversion cannot cost less than this.
//   io_floor SOURCE TARGET_BYTES TARGET
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: io_floor SOURCE TARGET_BYTES TARGET\n");
    return 2;
  }
  constexpr size_t kPiece = size_t{1} << 20;
  std::vector<char> piece(kPiece, 1);
  int in = ::open(argv[1], O_RDONLY);
  if (in < 0) return 1;
  while (::read(in, piece.data(), kPiece) > 0) {
  }
  ::close(in);
  int out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return 1;
  for (unsigned long long left = std::strtoull(argv[2], nullptr, 10); left > 0;) {
    size_t n = left < kPiece ? static_cast<size_t>(left) : kPiece;
    if (::write(out, piece.data(), n) != static_cast<ssize_t>(n)) return 1;
    left -= n;
  }
  return ::close(out) == 0 ? 0 : 1;
}
