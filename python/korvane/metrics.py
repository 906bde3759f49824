"""The similarity metrics a search may rank by, as the native calls take them."""
from __future__ import annotations

import numbers
from typing import Any, NamedTuple


class Metric(NamedTuple):
    """A similarity metric as the native calls take it: its name and
    Tversky's weights of the query's (alpha) and the molecule's (beta) own
    bits."""
    name: str = "tanimoto"
    alpha: float = 1.0
    beta: float = 1.0

    def native(self) -> dict[str, Any]:
        """The keywords of the native calls that take a metric."""
        return {"metric": self.name, "alpha": self.alpha, "beta": self.beta}


METRICS = ("tanimoto", "dice", "cosine", "tversky")
TANIMOTO = Metric()
# A molecule scores 1 under Tversky(1, 0) exactly when it holds every bit of the query.
SCREEN = Metric("tversky", 1.0, 0.0)


def check_metric(metric: Any, alpha: Any = None, beta: Any = None) -> Metric:
    """The metric a search asked for; Tversky needs both weights (as RDKit's
    and FPSim2's Tversky searches do) and no other metric takes them."""
    if metric not in METRICS:
        raise ValueError(f"metric must be one of {', '.join(repr(m) for m in METRICS)}, not {metric!r}")
    if metric != "tversky":
        if alpha is not None or beta is not None:
            raise ValueError(f"alpha and beta weigh the 'tversky' metric; metric is {metric!r}")
        return TANIMOTO if metric == "tanimoto" else Metric(metric)
    weights = []
    for name, value in (("alpha", alpha), ("beta", beta)):
        if value is None:
            raise TypeError("metric='tversky' needs both weights, alpha (the query's own bits) and beta (the "
                            "molecule's); alpha=beta=1 is Tanimoto, alpha=beta=0.5 Dice")
        if isinstance(value, bool) or not isinstance(value, numbers.Real) or not 0.0 <= float(value) < float("inf"):
            raise ValueError(f"{name} must be a number of 0 or more, not {value!r}")
        weights.append(float(value))
    return Metric("tversky", *weights)
