import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from sklearn import datasets
from sklearn.preprocessing import StandardScaler

sys.path.insert(0, os.path.dirname(__file__))


@pytest.fixture(scope="session")
def diabetes():
    X, y = datasets.load_diabetes(return_X_y=True)
    return X, y


@pytest.fixture(scope="session")
def breast_cancer_scaled():
    X, y = datasets.load_breast_cancer(return_X_y=True)
    return StandardScaler().fit_transform(X), y.astype(float)


@pytest.fixture(scope="session")
def iris():
    X, y = datasets.load_iris(return_X_y=True)
    return X, y.astype(float)


@pytest.fixture(scope="session")
def digits():
    X, y = datasets.load_digits(return_X_y=True)
    return X, y.astype(float)


def run_isolated(code, timeout=60, env=None):
    """Runs code in a fresh interpreter (c_tarnbok_core imported as c, numpy
    as np): a crash or hang then fails one test instead of the whole run."""
    prelude = "import numpy as np\nimport c_tarnbok_core as c\n"
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )


@pytest.fixture
def isolated():
    return run_isolated
