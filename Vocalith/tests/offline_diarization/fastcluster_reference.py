"""Reference of the offline diarizer's agglomerative clustering.

Reads point sets (little-endian: n, d as int64, then n*d float64) named on
the command line and, for each, writes <name>.heights (the merge heights of
fastcluster.linkage_vector(X, 'centroid'), float64) and <name>.labels
(scipy's fcluster(Z, h, 'distance') at the cut of each cosine threshold
given after "--", int64, one block per threshold).
"""
import math
import sys

import fastcluster
import numpy
from scipy.cluster.hierarchy import fcluster

split = sys.argv.index("--")
names, thresholds = sys.argv[1:split], [float(t) for t in sys.argv[split + 1:]]
for name in names:
    raw = numpy.fromfile(name, dtype="<i8", count=2)
    n, d = int(raw[0]), int(raw[1])
    x = numpy.fromfile(name, dtype="<f8", offset=16).reshape(n, d)
    z = fastcluster.linkage_vector(x, method="centroid")
    z[:, 2].astype("<f8").tofile(name + ".heights")
    blocks = []
    for t in thresholds:
        h = math.sqrt(max(0.0, 2.0 - 2.0 * max(t, -1.0))) if t < 1 else 0.0
        blocks.append(fcluster(z, h, criterion="distance").astype("<i8"))
    numpy.concatenate(blocks).tofile(name + ".labels")
