/*
 * Prints the command line's help and checks option values as numbers within bounds; main parses
 * each option's value through parseNumber and prints usage to stderr when it is rejected.
 */
#include "tools/cloud-load/Load.h"

#include <cstdlib>

namespace cloudload {

// main passes stdout for --help and stderr after a bad or missing argument.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: vexil-cloud-load [--devices N] [--users N] [--seconds S] [--drain S]\n"
                 "                        [--idle-polls N] [--idle-seconds S] [--daemon PATH] [--memory]\n"
                 "                        [--history N] [--max-p99 SECONDS] [--max-health-ms MS] [--verbose]\n"
                 "                        [--database URI [--daemons N]] [--fill N]\n"
                 "  --devices        simulated devices picking once a second (default 20; 0: none)\n"
                 "  --users          users the devices are spread over (default: one per 5 devices)\n"
                 "  --seconds        how long they pick (default 10)\n"
                 "  --drain          longest wait for the last picks to arrive (default 15)\n"
                 "  --idle-polls     devices that only hold a push long poll open, while /health\n"
                 "                   is timed every 100 ms (default 0)\n"
                 "  --idle-seconds   how long /health is timed without picking devices (default 10)\n"
                 "  --daemon         the daemon to start (default: vexil-cloud-daemon of this build)\n"
                 "  --memory         the daemon keeps colours in memory (default: its SQLite file)\n"
                 "  --database URI   the daemons keep colours and accounts in this PostgreSQL database\n"
                 "  --daemons N      daemons on that database, the devices spread over them (default 1)\n"
                 "  --fill N         first save N records into the first user's zone, timed\n"
                 "  --history        each device keeps its last N picks, saving over the oldest, so\n"
                 "                   the database stops growing (default 0: every pick a new record)\n"
                 "  --max-p99        fail when the delivery latency's p99 is above this\n"
                 "  --max-health-ms  fail when a /health answer took longer than this\n");
}

// Returns false and leaves out untouched unless the whole text is one number in [min, max].
// Fractions pass, so "2.5" for --devices gives 2 after main's cast to int.
bool parseNumber(const char* text, double min, double max, double& out) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // A null end or an empty text (end == text) fails. Trailing characters fail: "12x" leaves end
    // at "x". "nan" fails because every comparison with NaN is false. "1e3" passes as 1000.
    if (!end || *end || end == text || !(v >= min && v <= max)) return false;
    out = v;
    return true;
}

}  // namespace cloudload
