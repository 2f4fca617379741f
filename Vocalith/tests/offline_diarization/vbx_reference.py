"""A numpy transcription of the VBx iteration of the offline diarizer.

Usage: vbx_reference.py FOLDER N D K ITERATIONS TOLERANCE FA FB SMOOTHING
Reads FOLDER/x.f64 (N x D), psi.f64 (D) and gamma.f64 (N x K, the warm
start); writes gamma.out.f64, pi.out.f64 and elbos.out.f64. With --time it
also prints the seconds the iteration took.
"""
import sys
import time

import numpy

args = sys.argv[1:]
timed = "--time" in args
args = [a for a in args if a != "--time"]
folder = args[0]
n, d, k, iterations = (int(a) for a in args[1:5])
tolerance, fa, fb, smoothing = (float(a) for a in args[5:9])
x = numpy.fromfile(folder + "/x.f64", dtype="<f8").reshape(n, d)
psi = numpy.fromfile(folder + "/psi.f64", dtype="<f8")
gamma = numpy.fromfile(folder + "/gamma.f64", dtype="<f8").reshape(n, k)


def normalise_rows(m):
    sums = m.sum(axis=1, keepdims=True)
    good = (sums > 0) & numpy.isfinite(sums)
    return numpy.where(good, m / numpy.where(good, sums, 1.0), 1.0 / m.shape[1])


started = time.perf_counter()
if smoothing >= 0:
    v = smoothing * gamma
    v = numpy.exp(v - v.max(axis=1, keepdims=True))
    gamma = normalise_rows(v)
gamma = normalise_rows(gamma)
pi = numpy.full(k, 1.0 / k)
phi = numpy.maximum(psi, 1e-12)
rho = x * numpy.sqrt(phi)
g = -0.5 * ((x * x).sum(axis=1) + d * 1.8378770664093453)
r = fa / fb
elbos = []
previous = 0.0
for i in range(iterations):
    ns = gamma.sum(axis=0)
    denominator = 1 + r * ns[:, None] * phi[None, :]
    inv_l = numpy.where(denominator <= 1e-12, 1e12, 1 / denominator)
    alpha = r * inv_l * (gamma.T @ rho)
    q = ((inv_l + alpha * alpha) * phi).sum(axis=1)
    logp = fa * (rho @ alpha.T - 0.5 * q[None, :] + g[:, None])
    v = logp + numpy.log(numpy.maximum(pi, 1e-8))[None, :]
    m = v.max(axis=1, keepdims=True)
    e = numpy.exp(v - m)
    s = e.sum(axis=1, keepdims=True)
    good = (s > 0) & numpy.isfinite(s)
    gamma = numpy.where(good, e / numpy.where(good, s, 1.0), 1.0 / k)
    likelihood = numpy.where(good[:, 0], m[:, 0] + numpy.log(numpy.where(good[:, 0], s[:, 0], 1.0)), m[:, 0]).sum()
    pi = gamma.sum(axis=0)
    total = pi.sum()
    pi = pi / total if total > 0 and numpy.isfinite(total) else numpy.full(k, 1.0 / k)
    elbo = likelihood + (fb * 0.5) * (numpy.log(inv_l).sum() - inv_l.sum() - (alpha * alpha).sum() + k * d)
    elbos.append(elbo)
    if i >= 1 and abs(elbo - previous) < tolerance:
        break
    previous = elbo
elapsed = time.perf_counter() - started
gamma.astype("<f8").tofile(folder + "/gamma.out.f64")
pi.astype("<f8").tofile(folder + "/pi.out.f64")
numpy.array(elbos, dtype="<f8").tofile(folder + "/elbos.out.f64")
if timed:
    print(elapsed)
