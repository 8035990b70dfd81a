import inspect
import json
import os
import subprocess
import sys
import weakref

import pytest

import corvane
import corvane._corvane as native

NATIVE_ERROR_DOC = ("Raised by the native layer with a wire-format JSON message; the Python wrapper translates "
                    "it into typed exceptions.")


def run_python(code: str) -> str:
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_public_names_version_and_package():
    assert native.__all__ == ["version", "Client", "ChatStream", "CorvaneNativeError"]
    assert native.version() == "0.6.1"
    assert corvane.version is native.version and corvane.__all__ == native.__all__
    assert native.version.__module__ == "_corvane"
    with pytest.raises(TypeError):
        native.version(1)


def test_import_and_construction_start_no_thread():
    out = run_python(
        "import json, os\n"
        "def threads(): return int(open('/proc/self/status').read().split('Threads:')[1].split()[0])\n"
        "before = threads()\n"
        "import corvane._corvane as native\n"
        "after_import = threads()\n"
        "client = native.Client('{\"providers\": {}}')\n"
        "after_client = threads()\n"
        "try:\n"
        "    client.chat_completions('{}')\n"
        "except native.CorvaneNativeError:\n"
        "    pass\n"
        "print(json.dumps([before, after_import, after_client, threads()]))\n")
    before, after_import, after_client, after_call = json.loads(out)
    assert before == after_import == after_client == 1
    assert after_call > 1  # the first call starts the shared runtime


def test_the_core_and_libcurl_load_with_the_first_client():
    out = run_python(
        "def loaded(): return 'libcurl' in open('/proc/self/maps').read()\n"
        "import corvane._corvane as native\n"
        "after_import = loaded()\n"
        "native.Client('{}')\n"
        "print(after_import, loaded())\n")
    assert out.split() == ["False", "True"]


def test_types_are_final_builtins_without_dict_or_weakref():
    for cls, name in [(native.Client, "Client"), (native.ChatStream, "ChatStream")]:
        assert (cls.__module__, cls.__name__, cls.__qualname__) == ("builtins", name, name)
        assert cls.__bases__ == (object,)
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})
    client = native.Client("{}")
    with pytest.raises(AttributeError):
        client.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(client)
    with pytest.raises(TypeError):
        native.ChatStream()


def test_native_error_type():
    error = native.CorvaneNativeError
    assert error.__bases__ == (Exception,)
    assert (error.__module__, error.__name__) == ("_corvane", "CorvaneNativeError")
    assert error.__doc__ == NATIVE_ERROR_DOC


def test_config_that_is_not_json_raises_one_wire_record():
    with pytest.raises(native.CorvaneNativeError) as caught:
        native.Client("not json")
    [text] = caught.value.args
    assert str(caught.value) == text
    record = json.loads(text)
    assert list(record) == ["class", "status", "headers", "error"]
    assert (record["class"], record["status"]) == ("bad_request", 400)
    assert list(record["error"]) == ["message", "type", "param", "code"]
    assert record["error"]["message"].startswith("invalid input: ")
    assert " at line 1 column " in record["error"]["message"]
    assert record["error"]["param"] is None


def test_a_roster_path_that_names_no_regular_file_is_refused_before_it_is_read(tmp_path):
    # A FIFO with no writer would hold the constructor (and the interpreter lock)
    # forever, and /dev/zero never ends: both are refused at once. The child's
    # timeout turns a regression into a failure rather than a hung suite.
    fifo = tmp_path / "roster.yaml"
    os.mkfifo(fifo)
    out = run_python(f"""
import json
import corvane._corvane as native
for path in ({str(fifo)!r}, "/dev/zero"):
    try:
        native.Client(json.dumps({{"specs_path": path}}))
    except native.CorvaneNativeError as e:
        error = json.loads(e.args[0])["error"]
        print(error["code"], error["message"], sep="|")
""")
    assert out.splitlines() == [
        f"invalid_roster|could not load the model roster: {fifo}: not a regular file but a FIFO",
        "invalid_roster|could not load the model roster: /dev/zero: not a regular file but a character device",
    ]


@pytest.mark.parametrize("config, message", [
    ({"providers": {"openai": {"base_url": "http://evil.test\0@127.0.0.1:9/v1"}}},
     "providers: `openai`: base_url holds a control character, which a URL cannot carry; remove it"),
    ({"specs_path": "roster.yaml\0junk"}, "specs_path holds a control character, which a file path cannot carry; remove it"),
])
def test_a_nul_in_a_configuration_text_is_refused_naming_its_key(config, message):
    # JSON carries the NUL as \u0000; the C string libcurl or the system reads
    # would end there and reach another host or file.
    with pytest.raises(native.CorvaneNativeError) as caught:
        native.Client(json.dumps(config))
    error = json.loads(caught.value.args[0])["error"]
    assert error["message"] == "invalid input: " + message


def call_client(*args, **kwargs):
    return native.Client(*args, **kwargs)


@pytest.mark.parametrize("args, kwargs, error, text, note", [
    ((), {}, TypeError, "Client.__new__() missing 1 required positional argument: 'config_json'", None),
    (("{}", "{}"), {}, TypeError, "Client.__new__() takes 1 positional arguments but 2 were given", None),
    ((), {"config": "{}"}, TypeError, "Client.__new__() got an unexpected keyword argument 'config'", None),
    (("{}",), {"config_json": "{}"}, TypeError, "Client.__new__() got multiple values for argument 'config_json'",
     None),
    ((b"{}",), {}, TypeError, "'bytes' object is not an instance of 'str'", "while processing 'config_json'"),
    ((None,), {}, TypeError, "'None' is not an instance of 'str'", "while processing 'config_json'"),
    (("{\udc80}",), {}, UnicodeEncodeError, None, "while processing 'config_json'"),
])
def test_constructor_argument_errors(args, kwargs, error, text, note):
    with pytest.raises(error) as caught:
        native.Client(*args, **kwargs)
    assert type(caught.value) is error
    if text is not None:
        assert str(caught.value) == text
    assert getattr(caught.value, "__notes__", None) == ([note] if note else None)


@pytest.mark.parametrize("method", ["chat_completions", "async_chat_completions", "chat_completions_stream",
                                    "async_chat_completions_stream"])
def test_method_argument_errors(method):
    # Argument errors come first, so the asyncio forms raise them with no loop running.
    bound = getattr(native.Client("{}"), method)
    function = f"Client.{method}()"
    cases = [
        ((), {}, f"{function} missing 1 required positional argument: 'request_json'"),
        (("a", "b", "c"), {}, f"{function} takes 1 positional arguments but 3 were given"),
        ((), {"request": "{}"}, f"{function} got an unexpected keyword argument 'request'"),
        (("{}",), {"request_json": "{}"}, f"{function} got multiple values for argument 'request_json'"),
        ((12,), {}, "'int' object is not an instance of 'str'"),
    ]
    for args, kwargs, text in cases:
        with pytest.raises(TypeError) as caught:
            bound(*args, **kwargs)
        assert str(caught.value) == text


def test_str_subclass_is_accepted():
    class Text(str):
        pass

    assert type(native.Client(Text("{}"))) is native.Client


def test_text_signatures_and_docs():
    assert native.__doc__ == ""
    assert str(inspect.signature(native.Client)) == "(config_json)"
    assert not native.Client.__doc__
    for name in ["chat_completions", "async_chat_completions", "chat_completions_stream",
                 "async_chat_completions_stream"]:
        assert str(inspect.signature(getattr(native.Client, name))) == "(self, /, request_json)"
    assert str(inspect.signature(native.ChatStream.next)) == "(self, /)"
    assert str(inspect.signature(native.version)) == "()"
    assert native.ChatStream.next.__doc__ == (
        "The next chunk as JSON, or `None` once the stream ends. Blocks on the\n"
        "shared runtime with the GIL released, exactly as `chat_completions` does.")
    assert native.ChatStream.__doc__.startswith("A handle over one streamed reply. The iteration protocol is "
                                                "Python's —")
    assert len(native.Client.async_chat_completions_stream.__doc__.split("\n")) == 9
