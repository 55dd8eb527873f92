// The programs KDE offers for a file type, as its "Open with" lists them:
// `kde_applications <type>` prints the desktop entry of each, most
// preferred first, one a line, from KDE's service cache (kbuildsycoca5).
#include <KApplicationTrader>
#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: kde_applications <type>\n");
    return 2;
  }
  for (const KService::Ptr& service : KApplicationTrader::queryByMimeType(QString::fromLocal8Bit(argv[1]))) {
    std::printf("%s\n", qPrintable(service->storageId()));
  }
  return 0;
}
