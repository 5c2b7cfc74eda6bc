import os

import dask
import pytest

UNDER_SANITIZERS = os.environ.get("TARNBOK_SANITIZED") == "1"


@pytest.fixture(scope="session")
def cluster_client():
    """A client of a two-process LocalCluster (one thread each, loopback
    only), closed at the end of the session.

    Under the sanitizer pass the worker processes would each start an
    instrumented interpreter, so the same tests run on Dask's threaded
    scheduler instead, where the native calls overlap in one process.
    """
    if UNDER_SANITIZERS:
        with dask.config.set(scheduler="threads"):
            yield None
        return
    from distributed import Client, LocalCluster

    with LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        worker_dashboard_address=None,
    ) as cluster, Client(cluster) as client:
        yield client


@pytest.fixture
def client(cluster_client):
    """Every test computes on the cluster; a test that switches to another
    scheduler does so inside this fixture's client."""
    if cluster_client is None:
        yield None
        return
    with cluster_client.as_current():
        yield cluster_client
