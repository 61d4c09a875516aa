"""Built-in catalogue: representations, data models, the adapter registry and
the tabular numeric model input spec."""

import json

import pytest

import _ostrel

S = ("sample", "sample", None, None, False)
H = ("height", "height", "px", None, False)
W = ("width", "width", "px", None, False)

# (key, modality, id, type_id, axes (name, kind, unit, size, variable), container, dtype, ragged, signal_type)
CATALOGUE = [
    ("nirs.signal_1d", "nirs", "signal_1d", "dense_signal",
     [S, ("wavelength", "wavelength", "nm", None, False)], "ndarray", "float64", False, "unknown"),
    ("nirs.signal_with_processings", "nirs", "signal_with_processings", "dense_signal",
     [S, ("processing", "processing", None, None, False), ("wavelength", "wavelength", "nm", None, False)],
     "ndarray", "float64", False, "unknown"),
    ("spectroscopy.raman_signal", "raman", "raman_signal", "dense_signal",
     [S, ("wavenumber", "wavenumber", "cm^-1", None, False)], "ndarray", "float64", False, "unknown"),
    ("spectroscopy.ftir_signal", "ftir", "ftir_signal", "dense_signal",
     [S, ("wavenumber", "wavenumber", "cm^-1", None, False)], "ndarray", "float64", False, "unknown"),
    ("tabular.numeric", "tabular", "tabular_numeric", "table",
     [S, ("feature", "feature", None, None, False)], "dataframe", "float64", False, None),
    ("tabular.mixed", "tabular", "tabular_mixed", "table",
     [S, ("column", "feature", None, None, False)], "dataframe", None, False, None),
    ("features.block_set", "multi_block", "feature_block_set", "multi_block",
     [S, ("block", "feature", None, None, False), ("feature", "feature", None, None, True)],
     "feature_block_set", "float64", True, None),
    ("series.multivariate", "time_series", "series_mv", "time_series",
     [S, ("time", "time", None, None, True), ("variable", "feature", None, None, False)],
     "ndarray", "float64", True, None),
    ("climate.series_multivariate", "climate", "climate_series_mv", "time_series",
     [S, ("time", "time", None, None, True), ("variable", "feature", None, None, False)],
     "ndarray", "float64", True, None),
    ("genotype.variant_matrix", "genotype", "variant_matrix", "genotype_matrix",
     [S, ("variant", "variant", None, None, False)], "ndarray", "int8", False, None),
    ("genotype.dosage_matrix", "genotype", "dosage_matrix", "genotype_matrix",
     [S, ("variant", "variant", None, None, False)], "ndarray", "float32", False, None),
    ("image.rgb", "image", "rgb_image", "image_rgb",
     [S, H, W, ("channel", "channel", None, 3, False)], "ndarray", "uint8", False, None),
    ("image.gray", "image", "gray_image", "gray_image", [S, H, W], "ndarray", "uint8", False, None),
    ("image.multichannel", "image", "mc_image", "multichannel_image",
     [S, H, W, ("channel", "channel", None, None, False)], "ndarray", "float32", False, None),
    ("image.multispectral", "image", "multispectral_image", "multichannel_image",
     [S, H, W, ("band", "channel", None, None, False)], "ndarray", "float32", False, None),
    ("hyperspectral.cube", "hyperspectral", "cube_hwb", "hyperspectral_cube",
     [S, H, W, ("band", "wavelength", "nm", None, False)], "ndarray", "float32", False, None),
    ("image.segmentation_mask", "image_mask", "segmentation_mask", "label_mask",
     [S, H, W], "ndarray", "int32", False, None),
    ("image.roi_mask", "image_mask", "roi_mask", "label_mask", [S, H, W], "ndarray", "bool", False, None),
    ("metadata.sample", "metadata", "sample_metadata", "metadata",
     [S, ("field", "feature", None, None, False)], "dataframe", None, False, None),
    ("target.numeric", "target", "target_numeric", "target", [S], "array", "float64", False, None),
    ("target.categorical", "target", "target_categorical", "target", [S], "array", "string", False, None),
    ("target.numeric_matrix", "target", "target_numeric_matrix", "target",
     [S, ("target", "target", None, None, False)], "array", "float64", False, None),
    ("target.categorical_matrix", "target", "target_categorical_matrix", "target",
     [S, ("target", "target", None, None, False)], "array", "string", False, None),
    ("mass_spec.spectrum", "mass_spec", "mass_spectrum", "mass_spec",
     [S, ("mz", "feature", "m/z", None, True)], "ragged_array", "float64", True, None),
    ("text.raw", "text", "text_raw", "text", [S], "list", "string", True, None),
    ("text.token_ids", "text", "text_token_ids", "text",
     [S, ("token", "token", None, None, True)], "ragged_array", "int32", True, None),
]

# (id, input_type, input_representation, output_type, output_representation, cost, lossy, stateful, fit_scope)
ADAPTERS = [
    ("spectra.flatten", "dense_signal", "signal_with_processings", "table", "tabular_numeric", 10, False, False, "stateless"),
    ("spectra.identity_features", "dense_signal", "signal_1d", "table", "tabular_numeric", 5, False, False, "stateless"),
    ("spectra.raman_flatten", "dense_signal", "raman_signal", "table", "tabular_numeric", 8, False, False, "stateless"),
    ("spectra.ftir_flatten", "dense_signal", "ftir_signal", "table", "tabular_numeric", 8, False, False, "stateless"),
    ("features.blocks.flatten", "multi_block", "feature_block_set", "table", "tabular_numeric", 5, False, False, "stateless"),
    ("weather.aggregate", "time_series", "climate_series_mv", "table", "tabular_numeric", 20, True, False, "stateless"),
    ("series.aggregate", "time_series", "series_mv", "table", "tabular_numeric", 20, True, False, "stateless"),
    ("genotype.dosage", "genotype_matrix", "variant_matrix", "genotype_matrix", "dosage_matrix", 8, False, False, "stateless"),
    ("genotype.pca", "genotype_matrix", "dosage_matrix", "table", "tabular_numeric", 30, True, True, "fold_train"),
    ("tabular.encoder", "table", "tabular_mixed", "table", "tabular_numeric", 15, False, True, "fold_train"),
    ("image.channel_stats", "image_rgb", "rgb_image", "table", "tabular_numeric", 25, True, False, "stateless"),
    ("image.gray_stats", "gray_image", "gray_image", "table", "tabular_numeric", 20, True, False, "stateless"),
    ("image.multichannel_stats", "multichannel_image", "mc_image", "table", "tabular_numeric", 30, True, False, "stateless"),
    ("image.multispectral_stats", "multichannel_image", "multispectral_image", "table", "tabular_numeric", 30, True, False, "stateless"),
    ("image.embedding", "image_rgb", "rgb_image", "table", "tabular_numeric", 60, True, True, "fold_train"),
    ("image.raw_tensor_chw", "image_rgb", "rgb_image", "multichannel_image", "mc_image", 5, False, False, "stateless"),
    ("hsi.spatial_mean", "hyperspectral_cube", "cube_hwb", "dense_signal", "signal_1d", 20, True, False, "stateless"),
    ("hsi.flatten", "hyperspectral_cube", "cube_hwb", "table", "tabular_numeric", 80, False, False, "stateless"),
    ("mask.area_features", "label_mask", "segmentation_mask", "table", "tabular_numeric", 15, True, False, "stateless"),
    ("mask.roi_area_features", "label_mask", "roi_mask", "table", "tabular_numeric", 10, True, False, "stateless"),
    ("metadata.encoder", "metadata", "sample_metadata", "table", "tabular_numeric", 15, True, True, "fold_train"),
    ("ms.bin_to_table", "mass_spec", "mass_spectrum", "table", "tabular_numeric", 25, True, False, "stateless"),
    ("text.embedding", "text", "text_raw", "table", "tabular_numeric", 50, True, True, "fold_train"),
    ("text.bag_of_tokens", "text", "text_token_ids", "table", "tabular_numeric", 35, True, False, "stateless"),
]

ENTRY_1 = (
    '{"id":"signal_1d","type_id":"dense_signal","rank":2,"axes":[{"name":"sample","kind":"sample","unit":null,'
    '"size":null,"variable":false},{"name":"wavelength","kind":"wavelength","unit":"nm","size":null,'
    '"variable":false}],"container":"ndarray","dtype":"float64","sparse":false,"ragged":false,"signal_type":"unknown"}'
)
ENTRY_6 = (
    '{"id":"tabular_mixed","type_id":"table","rank":2,"axes":[{"name":"sample","kind":"sample","unit":null,'
    '"size":null,"variable":false},{"name":"column","kind":"feature","unit":null,"size":null,"variable":false}],'
    '"container":"dataframe","dtype":null,"sparse":false,"ragged":false}'
)
TABULAR_SPEC = (
    '{"ports":[{"name":"x","accepted_representations":["tabular_numeric"],"accepted_types":["table"],'
    '"rank":2,"multi_source":true,"optional":false}],"default_fusion":null}'
)


def expected_representation(row):
    _key, _modality, rid, type_id, axes, container, dtype, ragged, signal = row
    rep = {
        "id": rid,
        "type_id": type_id,
        "rank": len(axes),
        "axes": [
            {"name": n, "kind": k, "unit": u, "size": sz, "variable": var} for n, k, u, sz, var in axes
        ],
        "container": container,
        "dtype": dtype,
        "sparse": False,
        "ragged": ragged,
    }
    if signal is not None:
        rep["signal_type"] = signal
    return rep


def test_representations_are_the_catalogue_in_order():
    text = _ostrel.builtin_representations_json()
    reps = json.loads(text)
    assert reps == [expected_representation(row) for row in CATALOGUE]
    # Key order too: the written form is compared as text.
    assert text == json.dumps(reps, separators=(",", ":"))
    assert len({r["id"] for r in reps}) == 26
    parts = text[1:-1].split(',{"id":')
    assert parts[0] == ENTRY_1
    assert '{"id":' + parts[5] == ENTRY_6


def test_data_models_pair_keys_with_the_same_representations():
    text = _ostrel.builtin_data_models_json()
    models = json.loads(text)
    assert [(m["key"], m["modality"]) for m in models] == [(row[0], row[1]) for row in CATALOGUE]
    assert [list(m) for m in models] == [["key", "modality", "representation"]] * 26
    assert [m["representation"] for m in models] == json.loads(_ostrel.builtin_representations_json())
    assert text.startswith('[{"key":"nirs.signal_1d","modality":"nirs","representation":' + ENTRY_1 + "}")


@pytest.mark.parametrize("row", CATALOGUE, ids=[row[2] for row in CATALOGUE])
def test_each_builtin_representation_is_a_valid_native_representation(row):
    rep = expected_representation(row)
    schema = {
        "dataset_id": "d",
        "sample_ids": ["s1"],
        "sources": [{"id": "src", "name": "Source", "type_id": rep["type_id"], "modality": row[1],
                     "native_representation": rep, "sample_key": "sample_id", "granularity": "per_sample"}],
    }
    assert _ostrel.validate_dataset_schema_json(json.dumps(schema)) is None


def test_adapter_registry_is_the_table_in_order():
    text = _ostrel.builtin_adapter_registry_json()
    doc = json.loads(text)
    assert list(doc) == ["adapters"]
    expected = [
        {"id": a, "version": "1.0.0", "input_type": it, "input_representation": ir, "output_type": ot,
         "output_representation": orep, "cost": cost, "lossy": lossy, "supervised": False, "stateful": stateful,
         "deterministic": True, "fit_scope": scope, "params": {}}
        for a, it, ir, ot, orep, cost, lossy, stateful, scope in ADAPTERS
    ]
    assert doc["adapters"] == expected
    assert text == json.dumps(doc, separators=(",", ":"))
    assert _ostrel.validate_adapter_registry_json(text) is None
    # Positional form of the same registry validates as well.
    positional = {"adapters": [list(a.values()) for a in doc["adapters"]]}
    assert _ostrel.validate_adapter_registry_json(json.dumps(positional)) is None


def test_tabular_spec_text_and_validation():
    text = _ostrel.tabular_numeric_model_input_spec_json()
    assert text == TABULAR_SPEC
    assert _ostrel.validate_model_input_spec_json(text) is None


@pytest.mark.parametrize("name", ["builtin_representations_json", "builtin_data_models_json",
                                  "builtin_adapter_registry_json", "tabular_numeric_model_input_spec_json"])
def test_catalogue_calls_are_byte_identical(name):
    fn = getattr(_ostrel, name)
    assert fn() == fn()


@pytest.mark.parametrize("rep, rank", [("tabular_numeric", 2), ("rgb_image", 4), ("text_raw", 1),
                                       ("signal_with_processings", 3), ("Tabular_numeric", None)])
def test_planner_reads_declared_ranks_from_the_catalogue(rep, rank):
    schema = {"dataset_id": "d", "sample_ids": ["s1"], "sources": [{
        "id": "src", "name": "Source", "type_id": "t", "modality": "m", "sample_key": "k", "granularity": "per_sample",
        "native_representation": {"id": "native", "type_id": "t", "rank": 1, "axes": [{"name": "s", "kind": "sample"}],
                                   "container": "c"}}]}
    registry = {"adapters": [{"id": "to", "version": "1", "input_type": "t", "input_representation": "native",
                              "output_type": "u", "output_representation": rep, "cost": 1, "fit_scope": "stateless"}]}

    def plan(port_rank):
        spec = {"ports": [{"name": "x", "accepted_representations": [rep], "accepted_types": ["u"], "rank": port_rank}]}
        return json.loads(_ostrel.plan_model_input_json(json.dumps(schema), json.dumps(spec), json.dumps(registry),
                                                        '{"id":"p"}'))

    if rank is None:  # not in the catalogue (ids compare byte for byte): used, with an issue
        assert plan(7)["issues"] == [{"code": "unverified_rank", "choices": [],
                                      "message": f"input port `x` requires rank 7, but representation `{rep}` has no declared rank"}]
        return
    assert plan(rank)["issues"] == []
    with pytest.raises(_ostrel.OstrelContractError, match="no source can satisfy required model input port `x`"):
        plan(rank + 1)
