"""Builds the language packs of the translation tests into one folder.

Each pack is a real CTranslate2 model (a one-layer Transformer, d_model 16) with
SentencePiece models trained by spm_train. The weights are set by hand so that a known
one-word sentence gives a known one-word translation: the encoder passes each source
token through as a one-hot vector, cross-attention averages them, and the output
projection maps that token to its translation; from the second step on, the decoder's
own input marks it as past the start and the end token wins.

    make_test_packs.py OUT_DIR SPM_TRAIN
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import ctranslate2.specs as specs

D = 16
FLAG = 15  # the decoder-side "past the start" dimension
SPECIALS = ["<unk>", "<s>", "</s>"]
MARKS = ["", ".", "!", "?"]


def variants(words):
    """Each word alone and with a sentence mark attached, as SentencePiece pieces."""
    return ["\u2581" + w + m for w in words for m in MARKS]


def build_model(out_dir, mapping, prefix=None):
    """mapping: source piece -> target piece. prefix: (token, output piece) or None."""
    sources = list(mapping)
    targets = sorted(set(mapping.values()) | ({prefix[1]} if prefix else set()))
    if prefix:
        sources.append(prefix[0])
    assert len(sources) < FLAG
    src_vocab = SPECIALS + sources
    tgt_vocab = SPECIALS + targets
    f32 = np.float32

    model = specs.TransformerSpec.from_config((1, 1), 2)

    def norm(ln):
        ln.gamma = np.ones(D, f32)
        ln.beta = np.zeros(D, f32)

    def zeros(*shape):
        return np.zeros(shape, f32)

    enc = model.encoder
    emb = zeros(len(src_vocab), D)
    for k in range(len(sources)):
        emb[len(SPECIALS) + k, k] = 10.0
    enc.embeddings[0].weight = emb
    layer = enc.layer[0]
    norm(layer.self_attention.layer_norm)
    layer.self_attention.linear[0].weight = zeros(3 * D, D)
    layer.self_attention.linear[1].weight = zeros(D, D)
    norm(layer.ffn.layer_norm)
    layer.ffn.linear_0.weight = zeros(D, D)
    layer.ffn.linear_1.weight = zeros(D, D)
    norm(enc.layer_norm)

    dec = model.decoder
    demb = zeros(len(tgt_vocab), D)
    demb[2:, FLAG] = 10.0  # every token but <unk> and <s> marks a later step
    dec.embeddings.weight = demb
    layer = dec.layer[0]
    norm(layer.self_attention.layer_norm)
    layer.self_attention.linear[0].weight = zeros(3 * D, D)
    layer.self_attention.linear[1].weight = zeros(D, D)
    norm(layer.attention.layer_norm)
    layer.attention.linear[0].weight = zeros(D, D)  # no query: uniform attention
    kv = zeros(2 * D, D)
    for i in range(FLAG):
        kv[D + i, i] = 10.0  # values carry the source one-hot
    layer.attention.linear[1].weight = kv
    layer.attention.linear[2].weight = np.eye(D, dtype=f32)
    norm(layer.ffn.layer_norm)
    layer.ffn.linear_0.weight = zeros(D, D)
    layer.ffn.linear_1.weight = zeros(D, D)
    norm(dec.layer_norm)

    proj = zeros(len(tgt_vocab), D)
    bias = zeros(len(tgt_vocab))
    bias[0] = bias[1] = -1000.0  # never <unk> or <s>
    proj[2, FLAG] = 20.0
    for k, source in enumerate(sources):
        if prefix and source == prefix[0]:
            proj[tgt_vocab.index(prefix[1]), k] = 20.0
        else:
            proj[tgt_vocab.index(mapping[source]), k] = 10.0
    dec.projection.weight = proj
    dec.projection.bias = bias

    model.register_source_vocabulary(src_vocab)
    model.register_target_vocabulary(tgt_vocab)
    model.validate()
    os.makedirs(out_dir)
    model.save(out_dir)


def train_spm(spm_train, model_path, pieces):
    """A word-level SentencePiece model whose pieces are exactly `pieces`."""
    with tempfile.TemporaryDirectory() as tmp:
        text = os.path.join(tmp, "text.txt")
        with open(text, "w", encoding="utf-8") as f:
            for _ in range(3):
                for p in pieces:
                    f.write(p.lstrip("\u2581") + "\n")
        prefix = os.path.join(tmp, "m")
        subprocess.run(
            [spm_train, f"--input={text}", f"--model_prefix={prefix}", "--model_type=word",
             f"--vocab_size={len(pieces) + 3}", "--hard_vocab_limit=false",
             "--character_coverage=1.0", "--normalization_rule_name=identity",
             "--minloglevel=2"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.copyfile(prefix + ".model", model_path)


def make_pack(out, spm_train, key, words, shared, metadata=None, prefix=None, unknown=()):
    """words: source word -> target word (marks are added); shared: one SentencePiece
    model for both sides (sentencepiece.model) or source.spm and target.spm; unknown:
    target words the translator gives but the target SentencePiece model does not know."""
    folder = os.path.join(out, key)
    os.makedirs(folder)
    src_words, tgt_words = list(words), [words[w] for w in words]
    mapping = dict(zip(variants(src_words), variants(tgt_words)))
    target_pieces = variants([w for w in tgt_words if w not in unknown])
    target_pieces += [prefix[1]] if prefix else []
    build_model(os.path.join(folder, "model"), mapping, prefix)
    if shared:
        train_spm(spm_train, os.path.join(folder, "sentencepiece.model"),
                  variants(src_words) + target_pieces)
    else:
        train_spm(spm_train, os.path.join(folder, "source.spm"), variants(src_words))
        train_spm(spm_train, os.path.join(folder, "target.spm"), target_pieces)
    if metadata is not None:
        with open(os.path.join(folder, "metadata.json"), "w", encoding="utf-8") as f:
            json.dump(metadata, f)


def main():
    out, spm_train = sys.argv[1], sys.argv[2]
    staging = out + ".tmp"
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    make_pack(staging, spm_train, "de_en", {"hallo": "hello", "welt": "world"}, shared=False)
    make_pack(staging, spm_train, "en_fr", {"hello": "bonjour", "world": "monde"}, shared=True)
    make_pack(staging, spm_train, "fr_en", {"bonjour": "hello", "monde": "world"}, shared=True)
    make_pack(staging, spm_train, "en_it", {"hello": "ciao", "world": "mondo"}, shared=True)
    make_pack(staging, spm_train, "en_es", {"hello": "hola", "world": "mundo"}, shared=True)
    make_pack(staging, spm_train, "en_nl", {"hello": "hallo", "world": "wereld"}, shared=False,
              metadata={"source_prefix": "<2nl>"}, prefix=("<2nl>", "\u2581voorvoegsel"))
    make_pack(staging, spm_train, "en_pl", {"hello": "cześć", "world": "świat"}, shared=True,
              metadata={"source_prefix": 5})
    # "\u2581Hallo\u2581Welt" is no piece of the target model: decoding leaves its word marks.
    make_pack(staging, spm_train, "en_de", {"hello": "Hallo\u2581Welt", "world": "Welt"},
              shared=False, unknown=("Hallo\u2581Welt",))
    shutil.rmtree(out, ignore_errors=True)
    os.rename(staging, out)


if __name__ == "__main__":
    main()
