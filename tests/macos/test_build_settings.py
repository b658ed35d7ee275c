"""The macOS build as far as this machine can take it: the targets that
pyproject.toml gives pip on macOS, read by scikit-build-core as if it ran
there, and the CMake configuration of the programs for macOS (signing, the
extension's bundle, where it installs), generated with stand-ins for
codesign and install_name_tool."""
import os
import plistlib
import shutil
import subprocess
import sys
from pathlib import Path
from unittest import mock

import pytest

ROOT = Path(__file__).resolve().parents[2]


def skbuild_settings(system, version):
    """What scikit-build-core makes of pyproject.toml on `system` under
    CPython `version`."""
    settings_module = pytest.importorskip("scikit_build_core.settings.skbuild_read_settings")
    with mock.patch.object(sys, "platform", system), \
         mock.patch.object(sys, "version_info", (*version, 0, "final", 0)):
        return settings_module.SettingsReader.from_file(ROOT / "pyproject.toml", state="wheel").settings


BASE = {"PARLUNE_MODULES": "ON", "PARLUNE_TESTS": "OFF"}


@pytest.mark.parametrize("system, version, defines, tags", [
    ("darwin", (3, 13), {"PARLUNE_PROGRAMS": "OFF", "CMAKE_OSX_ARCHITECTURES": "arm64",
                         "CMAKE_OSX_DEPLOYMENT_TARGET": "15.0"}, ["cp313-cp313-macosx_15_0_arm64"]),
    ("darwin", (3, 9), {"PARLUNE_PROGRAMS": "OFF", "CMAKE_OSX_ARCHITECTURES": "x86_64",
                        "CMAKE_OSX_DEPLOYMENT_TARGET": "14.0"}, ["cp39-cp39-macosx_14_0_x86_64"]),
    ("darwin", (3, 12), {"PARLUNE_PROGRAMS": "OFF"}, None),
    ("linux", (3, 13), {}, None),
])
def test_pip_builds_the_modules_for_the_applications_runtimes(system, version, defines, tags):
    settings = skbuild_settings(system, version)
    assert settings.cmake.define == {**BASE, **defines}
    assert settings.wheel.tags == tags


TOOLS = ("cmake", "ninja", "clang", "clang++")


@pytest.mark.skipif(not all(map(shutil.which, TOOLS)), reason="needs " + ", ".join(TOOLS))
@pytest.mark.parametrize("team", [None, "ABCDE12345"])
def test_cmake_signs_the_programs_and_bundles_the_extension(tmp_path, team):
    tools = tmp_path / "tools"
    tools.mkdir()
    for name in ("codesign", "install_name_tool"):
        (tools / name).write_text("#!/bin/sh\nexit 0\n")
        (tools / name).chmod(0o755)
    build = tmp_path / "build"
    flags = [f"-DPARLUNE_DEVELOPMENT_TEAM={team}", "-DPARLUNE_CODESIGN_IDENTITY=Developer ID Application: Q"] \
        if team else []
    # A configuration for macOS, not a build: nothing is compiled or linked.
    subprocess.run(
        ["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_SYSTEM_NAME=Darwin",
         "-DCMAKE_C_COMPILER=clang", "-DCMAKE_CXX_COMPILER=clang++",
         f"-DCMAKE_OBJCXX_COMPILER={shutil.which('clang++')}",
         "-DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY", "-DPARLUNE_MODULES=OFF",
         "-DCMAKE_OSX_ARCHITECTURES=arm64", "-DCMAKE_OSX_DEPLOYMENT_TARGET=14.1", *flags],
        check=True, capture_output=True, env={**os.environ, "PATH": f"{tools}{os.pathsep}{os.environ['PATH']}"})
    ninja = (build / "build.ninja").read_text()
    identity = '"Developer ID Application: Q"' if team else "-"  # as the build file quotes it
    sign = f"{tools}/codesign --force --sign {identity}"

    agent_entitlements = build / "agent" / "ParluneAgent.entitlements"
    expected = f"{sign} --identifier ParluneAgent --options runtime "
    if team:
        expected += f"--entitlements {agent_entitlements} "
        assert plistlib.loads(agent_entitlements.read_bytes()) == {
            "com.apple.application-identifier": f"{team}.com.qmx.parlune.agent"}
    assert expected + f"{build}/bin/ParluneAgent\n" in ninja

    bundle = build / "PlugIns" / "parluneShareMac.appex"
    assert f"build {bundle.relative_to(build)}/Contents/MacOS/parluneShareMac:" in ninja
    entitlements = ROOT / "share" / "platform" / "macos" / "parluneShareMac.entitlements"
    assert f"{sign} --identifier com.qmx.parlune.share --entitlements {entitlements} {bundle}\n" in ninja
    assert plistlib.loads(entitlements.read_bytes()) == {"com.apple.security.app-sandbox": True}
    assert f'DESTINATION "${{CMAKE_INSTALL_PREFIX}}/PlugIns" TYPE DIRECTORY FILES "{bundle}"' in \
        (build / "share" / "cmake_install.cmake").read_text()
