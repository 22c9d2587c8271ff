"""Collision cross sections from inverse reduced ion mobility and back.

The Mason-Schamp equation, with nitrogen as drift gas at 305 K (the values
timsTOF users' tools assume):

    CCS = 3 z e / (16 N0) * sqrt(2 pi / (mu kB T)) * (1/K0)

with z the charge, e the elementary charge (1.602176634e-19 C), N0 the
Loschmidt number at 0 °C and 1 atm (101325 Pa / (kB * 273.15 K)), kB the
Boltzmann constant (1.380649e-23 J/K), T = 305 K, mu the reduced mass of the
ion (m/z times z, in daltons) and N2 (28.0134 Da), 1 Da = 1.66053906660e-27 kg,
1/K0 in V·s/cm² and CCS in Å².
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any, Union, overload

import numpy as np
from numpy.typing import NDArray

__all__ = ["ccs", "inv_mobility_from_ccs", "DRIFT_GAS_MASS", "DRIFT_GAS_TEMPERATURE"]

ELEMENTARY_CHARGE = 1.602176634e-19  # C
BOLTZMANN = 1.380649e-23  # J/K
DALTON = 1.66053906660e-27  # kg
LOSCHMIDT = 101325.0 / (BOLTZMANN * 273.15)  # m^-3
DRIFT_GAS_MASS = 28.0134  # Da, N2
DRIFT_GAS_TEMPERATURE = 305.0  # K

Scalar = Union[float, int, np.floating[Any], np.integer[Any]]
Values = Union[Scalar, NDArray[Any], Sequence[float]]


def _factor(mz: Any, charge: Any) -> NDArray[np.float64]:
    """CCS (Å²) per unit of 1/K0 (V·s/cm²); NaN where m/z or charge is unusable."""
    mz = np.asarray(mz, dtype=np.float64)
    z = np.abs(np.asarray(charge, dtype=np.float64))
    ok = np.isfinite(mz) & (mz > 0) & np.isfinite(z) & (z > 0)
    mz, z = np.where(ok, mz, 1.0), np.where(ok, z, 1.0)
    ion = mz * z
    reduced = ion * DRIFT_GAS_MASS / (ion + DRIFT_GAS_MASS) * DALTON
    factor = (3.0 * z * ELEMENTARY_CHARGE / (16.0 * LOSCHMIDT)
              * np.sqrt(2.0 * math.pi / (reduced * BOLTZMANN * DRIFT_GAS_TEMPERATURE)))
    return np.where(ok, factor * 1e4 * 1e20, np.nan)


def _result(values: NDArray[np.float64], *inputs: Any) -> Any:
    if all(np.ndim(v) == 0 for v in inputs):
        return float(values)
    return values


@overload
def ccs(inv_mobility: Scalar, mz: Scalar,  # type: ignore[overload-overlap]
        charge: Scalar) -> float: ...
@overload
def ccs(inv_mobility: Values, mz: Values, charge: Values) -> NDArray[np.float64]: ...


def ccs(inv_mobility: Values, mz: Values, charge: Values) -> Any:
    """Collision cross section in Å² of ions of 1/K0 ``inv_mobility`` (V·s/cm²),
    ``mz`` and ``charge`` (its sign is ignored), element by element over
    NumPy arrays (broadcast); a float for scalars. NaN where 1/K0 or m/z is
    not a finite positive number or the charge is 0: no made-up value, and no
    exception or warning either, so that a column of precursors with unknown
    charges (stored as 0) converts in one call: ``ccs(0.99, 622.03, 0)`` is
    ``nan``, ``ccs(0.99, 622.03, 1)`` about 203 Å²."""
    k0 = np.asarray(inv_mobility, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        out = np.where(np.isfinite(k0) & (k0 > 0), _factor(mz, charge) * k0, np.nan)
    return _result(out, inv_mobility, mz, charge)


@overload
def inv_mobility_from_ccs(ccs: Scalar, mz: Scalar,  # type: ignore[overload-overlap]
                          charge: Scalar) -> float: ...
@overload
def inv_mobility_from_ccs(ccs: Values, mz: Values, charge: Values) -> NDArray[np.float64]: ...


def inv_mobility_from_ccs(ccs: Values, mz: Values, charge: Values) -> Any:
    """1/K0 in V·s/cm² of ions of collision cross section ``ccs`` (Å²), ``mz``
    and ``charge``: the inverse of :func:`ccs`, with the same rules."""
    value = np.asarray(ccs, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        out = np.where(np.isfinite(value) & (value > 0), value / _factor(mz, charge), np.nan)
    return _result(out, ccs, mz, charge)
