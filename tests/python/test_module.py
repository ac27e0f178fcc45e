import ostrel


def test_version_is_exposed():
    assert isinstance(ostrel.__version__, str)
