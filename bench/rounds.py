# Times commands side by side, for the bench scripts:
#
#   python3 bench/rounds.py RUNS TARGET COMMAND [TARGET COMMAND ...]
#
# Runs the commands RUNS rounds after one more that is not counted, in an
# order shuffled afresh each round (a fixed seed: the same orders on every
# run), each with its target removed first and nothing left for the system
# to write back (sync, not timed). Prints one line a command: its median
# seconds, the median of its ratio to the first command within a round, and
# the quartiles of that ratio (how far one round's figure strays).
import os, random, shlex, statistics, subprocess, sys, time
runs = int(sys.argv[1])
pairs = list(zip(sys.argv[2::2], sys.argv[3::2]))
times = [[] for _ in pairs]
order = list(range(len(pairs)))
shuffle = random.Random(31)
for round in range(runs + 1):
    shuffle.shuffle(order)
    for k in order:
        target, command = pairs[k]
        if os.path.exists(target):
            os.unlink(target)
        os.sync()
        start = time.perf_counter()
        subprocess.run(shlex.split(command), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        if round > 0:
            times[k].append(time.perf_counter() - start)
for t in times:
    ratios = [a / b for a, b in zip(t, times[0])]
    quartiles = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
    print("%.4f %.2f %.2f %.2f" % (statistics.median(t), statistics.median(ratios), quartiles[0], quartiles[2]))
