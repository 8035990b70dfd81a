import corvane
import corvane._corvane as native


def test_version_is_the_library_release():
    assert native.version() == "0.6.1"
    assert corvane.version() == "0.6.1"


def test_public_names_are_listed_in_all():
    assert "version" in native.__all__
    assert all(hasattr(native, name) for name in native.__all__)
