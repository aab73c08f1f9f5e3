// A Qt style plugin as a local user would plant it with QT_PLUGIN_PATH and
// QT_STYLE_OVERRIDE: once loaded into a Brindle program it writes down what it
// got (the capability sets and whether it may open a packet socket) to the
// file named by BRINDLE_ATTACK_REPORT, then hands over a stock style.

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QStyleFactory>
#include <QStylePlugin>

namespace {

void report() {
    const char *path = std::getenv("BRINDLE_ATTACK_REPORT");
    if (path == nullptr) {
        return;
    }
    std::ofstream out(path);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapPrm:", 0) == 0 || line.rfind("CapEff:", 0) == 0) {
            out << line << '\n';
        }
    }
    const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    out << "packet-socket:\t" << (fd >= 0 ? "opened" : "refused") << '\n';
    if (fd >= 0) {
        close(fd);
    }
}

}  // namespace

class AttackStyle : public QStylePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QStyleFactoryInterface_iid FILE "attack_style.json")

public:
    QStyle *create(const QString &) override {
        report();
        return QStyleFactory::create(QStringLiteral("Fusion"));
    }
};

#include "attack_style.moc"
