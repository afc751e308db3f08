"""Deployment manifests as the DevOps deployment service writes them into a command's content.

A manifest is either given whole (as text, sent exactly as given, so that malformed documents can
be tried too) or built from a few fields: identifiers (new zrids by default: a deployment id has
the type "devopsdeployment", which clients rely on to find deployment directories), artifacts,
plain and vault variables, file copies and steps, with merge patches for anything else.
"""

import copy
import json

from . import util

ARTIFACT_SHORTHAND = ("repositoryId", "artifactPath", "version")


def merge_patch(base, patch):
    """JSON merge patch: objects merge member by member, null removes, anything else replaces."""
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    out = dict(base) if isinstance(base, dict) else {}
    for key, value in patch.items():
        if value is None:
            out.pop(key, None)
        else:
            out[key] = merge_patch(out.get(key), value)
    return out


def _strings(value, what):
    if not isinstance(value, dict) or not all(
            isinstance(k, str) and isinstance(v, str) for k, v in value.items()):
        raise ValueError("%s must be an object of strings" % what)
    return dict(value)


def artifact_record(entry, default_repository=None):
    """A DeploymentArtifact: given whole (it has artifactSource or artifactType), or a generic
    artifact from {"repositoryId" (default: default_repository), "artifactPath", "version"}
    (+ "displayName", "artifactType")."""
    if not isinstance(entry, dict):
        raise ValueError("an artifact is a JSON object")
    if "artifactSource" in entry or (
            "artifactType" in entry and not any(k in entry for k in ARTIFACT_SHORTHAND)):
        return entry
    if default_repository and "repositoryId" not in entry:
        entry = dict(entry, repositoryId=default_repository)
    if not all(isinstance(entry.get(k), str) and entry[k] for k in ARTIFACT_SHORTHAND):
        raise ValueError("a generic artifact needs repositoryId, artifactPath and version")
    unknown = set(entry) - set(ARTIFACT_SHORTHAND) - {"displayName", "artifactType"}
    if unknown:
        raise ValueError("unknown artifact members: %s" % ", ".join(sorted(unknown)))
    return {
        "artifactType": entry.get("artifactType", "GENERIC_FILE"),
        "displayName": entry.get("displayName", entry["artifactPath"]),
        "artifactSource": {"artifactSourceType": "GENERIC_ARTIFACT",
                           "repositoryId": entry["repositoryId"],
                           "artifactPath": entry["artifactPath"],
                           "version": entry["version"]},
    }


def build_manifest(fields, realm, region_key, default_repository=None):
    """The manifest (a dict) from the fields of a deployment request (see the control
    interface's POST /deployments); artifacts without repositoryId are in default_repository."""
    known = {"deploymentId", "stageId", "pipelineId", "artifacts", "variables",
             "vaultVariables", "files", "steps", "specPatch", "manifestPatch"}
    unknown = set(fields) - known
    if unknown:
        raise ValueError("unknown deployment fields: %s" % ", ".join(sorted(unknown)))
    ids = {}
    for key, kind in (("deploymentId", "devopsdeployment"), ("stageId", "devopsstage"),
                      ("pipelineId", "devopspipeline")):
        value = fields.get(key)
        if value is not None and not isinstance(value, str):
            raise ValueError("%s must be a string" % key)
        ids[key] = value if value is not None else util.zrid(kind, realm, region_key)
    artifacts = fields.get("artifacts") or []
    if not isinstance(artifacts, list):
        raise ValueError("artifacts must be a list")
    steps = fields.get("steps", [])
    if not isinstance(steps, list):
        raise ValueError("steps must be a list")
    spec = {"version": "1.0", "component": "localcloud", "steps": steps}
    env = {}
    if fields.get("variables") is not None:
        env["variables"] = _strings(fields["variables"], "variables")
    if fields.get("vaultVariables") is not None:
        env["vaultVariables"] = _strings(fields["vaultVariables"], "vaultVariables")
    if env:
        spec["env"] = env
    files = fields.get("files")
    if files is not None:
        if not isinstance(files, list) or not all(isinstance(f, dict) for f in files):
            raise ValueError("files must be a list of {source, destination}")
        spec["files"] = files
    for key in ("specPatch", "manifestPatch"):
        if fields.get(key) is not None and not isinstance(fields[key], dict):
            raise ValueError("%s must be a JSON object" % key)
    spec = merge_patch(spec, fields.get("specPatch") or {})
    manifest = {
        "deploymentId": ids["deploymentId"],
        "stageId": ids["stageId"],
        "pipelineId": ids["pipelineId"],
        "artifacts": {"items": [artifact_record(a, default_repository) for a in artifacts]},
        "deploymentSpec": spec,
    }
    return merge_patch(manifest, fields.get("manifestPatch") or {})


def manifest_text(manifest):
    return json.dumps(manifest, indent=2, sort_keys=False)
