import asyncio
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

    cluster = LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
    )
    client = Client(cluster)
    try:
        yield client
    finally:
        client.close()
        try:
            cluster.close(timeout=60)
        except (asyncio.TimeoutError, TimeoutError):
            # A worker slow to exit on a loaded machine is killed by its
            # nanny anyway; it says nothing about the tests.
            pass


@pytest.fixture
def client(cluster_client):
    """Every test computes on the cluster; a test that switches to another
    scheduler does so inside this fixture's client."""
    if cluster_client is None:
        yield None
        return
    with cluster_client.as_current():
        yield cluster_client
