"""A Python host that sets its locale (as locale.setlocale does) sends and receives the same texts as
one in the C locale: numbers keep '.' before their decimals and no digit grouping."""
import json
import locale
import os
import pathlib
import re
import subprocess

import numpy as np
import pytest

import tessellpy
from conftest import CONFIG, ROOT, collect, make_read, random_sequence

LOCALES = ["de_DE.UTF-8", "fr_FR.UTF-8", "tr_TR.UTF-8"]
HOST_LOCALE = locale.setlocale(locale.LC_ALL)  # as the interpreter set it, given back after each case


@pytest.fixture(scope="module")
def host_locales():
    """The test locales this process can set, compiled into a private folder that LOCPATH names."""
    glibc = os.confstr("CS_GNU_LIBC_VERSION").split()[-1]  # compiled locales belong to their C library
    folder = pathlib.Path(os.environ.get("TMPDIR") or "/tmp") / f"vexil_test_locales_{os.getuid()}_glibc_{glibc}"
    made = subprocess.run(["bash", str(ROOT / "test_support" / "make_test_locales.sh"), str(folder)],
                          capture_output=True, text=True)
    os.environ["LOCPATH"] = str(folder)
    usable = []
    for name in LOCALES:
        try:
            locale.setlocale(locale.LC_ALL, name)
        except locale.Error:
            continue
        usable.append(name)
    locale.setlocale(locale.LC_ALL, HOST_LOCALE)
    if not usable:
        pytest.skip("no test locale could be made: " + made.stdout + made.stderr)
    return usable


def test_connect_options_sam_bed_and_state_report_are_those_of_the_c_locale(start_server, tmp_path, host_locales):
    reference = random_sequence(np.random.default_rng(3), 3000)
    fasta = tmp_path / "ref.fa"
    fasta.write_text(">chr_sim\n" + reference + "\n")
    bed = tmp_path / "regions.bed"
    bed.write_text("chr_sim\t1000\t1100\tregion_a\n")
    requests = tmp_path / "requests.log"
    server = start_server("--request-log", str(requests))

    def session(locale_after_client=None):
        client = tessellpy.VexilClient(server.address, CONFIG)
        if locale_after_client:
            locale.setlocale(locale.LC_ALL, locale_after_client)
        params = {"min_score_barcode_front": 60.5, "min_score_adapter": 1234.25, "align_ref": str(fasta),
                  "bed_file": str(bed), "query_timeout": 10000}
        assert client.set_params(params) == tessellpy.result.success
        assert client.connect() == tessellpy.result.success, client.get_error_message()
        assert client.pass_read(make_read(1, reference[1050:1350]), 10000) == tessellpy.read_accepted
        (read,), = collect(client, 1)
        state = re.sub(r"client_[0-9]+", "client_N", client.get_internal_state())
        assert client.finish(30) == tessellpy.result.success
        connect = [line for line in requests.read_text().splitlines() if " CONNECT " in line][-1]
        metadata = read["metadata"]
        return [connect.split(" ", 1)[1], metadata["alignment_sam_record"], metadata["alignment_bed_lines"],
                json.loads(state)["VexilClient"]["library_client"]]

    locale.setlocale(locale.LC_ALL, "C")
    try:
        expected = session()
    finally:
        locale.setlocale(locale.LC_ALL, HOST_LOCALE)
    assert ">min_score_barcode_front=60.500000>min_score_adapter=1234.250000>" in expected[0]
    assert "\tchr_sim\t1051\t" in expected[1] and "region_a" in expected[2]
    for name in host_locales:
        for before_client in (True, False):
            try:
                if before_client:
                    locale.setlocale(locale.LC_ALL, name)
                texts = session(None if before_client else name)
                assert locale.localeconv()["decimal_point"] == ","
            finally:
                locale.setlocale(locale.LC_ALL, HOST_LOCALE)
            assert texts == expected, (name, "before" if before_client else "after")
