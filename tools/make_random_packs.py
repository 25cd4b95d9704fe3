#!/usr/bin/env python3
"""Writes ar_en and en_ar language packs with random weights that translate anything.

Each pack is a real CTranslate2 model (one layer, d_model 32) with SentencePiece models
from spm_train: the source side reads any Arabic or English letter, the target side
writes words of the other language. Whatever the words heard, a translation comes back,
as long as a real pack's would, and outside Latin-1 (Arabic words, curly quotes), as a
real translation often is. For measuring the windows with packs that answer; the words
mean nothing.

    tools/make_random_packs.py PACKS_DIR [SPM_TRAIN]
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import ctranslate2.specs as specs

D = 32
SPECIALS = ["<unk>", "<s>", "</s>"]
ARABIC_LETTERS = [chr(c) for c in range(0x0621, 0x064B)]
LATIN_LETTERS = [chr(c) for c in range(ord("a"), ord("z") + 1)]
ENGLISH = ["the", "weather", "market", "bread", "fruit", "travel", "work", "morning", "\u201ctoday\u201d",
           "\u2018fine\u2019", "we", "go", "is", "\u2018beautiful\u2019", "and", "in", "to", "caf\u00e9"]
ARABIC = ["\u0645\u0631\u062d\u0628\u0627", "\u0627\u0644\u0637\u0642\u0633", "\u0627\u0644\u0633\u0648\u0642",
          "\u0627\u0644\u062e\u0628\u0632", "\u0627\u0644\u0633\u0641\u0631", "\u0627\u0644\u0639\u0645\u0644",
          "\u0641\u064a", "\u0648", "\u0627\u0644\u064a\u0648\u0645"]


def train_spm(spm_train, model_path, text_lines, model_type):
    with tempfile.TemporaryDirectory() as tmp:
        text = os.path.join(tmp, "text.txt")
        with open(text, "w", encoding="utf-8") as f:
            for _ in range(3):
                f.writelines(line + "\n" for line in text_lines)
        prefix = os.path.join(tmp, "m")
        size = len(set(text_lines)) + len(SPECIALS) + 1
        subprocess.run(
            [spm_train, f"--input={text}", f"--model_prefix={prefix}", f"--model_type={model_type}",
             f"--vocab_size={size}", "--hard_vocab_limit=false", "--character_coverage=1.0",
             "--normalization_rule_name=identity", "--minloglevel=2"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.copyfile(prefix + ".model", model_path)
        with open(prefix + ".vocab", encoding="utf-8") as f:
            return [line.split("\t")[0] for line in f if line.strip()]


def build_model(out_dir, src_vocab, tgt_vocab, seed):
    rng = np.random.default_rng(seed)
    f32 = np.float32

    def rand(*shape):
        return (rng.standard_normal(shape) * 0.5).astype(f32)

    def norm(ln):
        ln.gamma = np.ones(D, f32)
        ln.beta = np.zeros(D, f32)

    def block(layer, cross):
        norm(layer.self_attention.layer_norm)
        layer.self_attention.linear[0].weight = rand(3 * D, D)
        layer.self_attention.linear[1].weight = rand(D, D)
        if cross:
            norm(layer.attention.layer_norm)
            layer.attention.linear[0].weight = rand(D, D)
            layer.attention.linear[1].weight = rand(2 * D, D)
            layer.attention.linear[2].weight = rand(D, D)
        norm(layer.ffn.layer_norm)
        layer.ffn.linear_0.weight = rand(D, D)
        layer.ffn.linear_1.weight = rand(D, D)

    model = specs.TransformerSpec.from_config((1, 1), 2)
    model.encoder.embeddings[0].weight = rand(len(src_vocab), D)
    block(model.encoder.layer[0], cross=False)
    norm(model.encoder.layer_norm)
    model.decoder.embeddings.weight = rand(len(tgt_vocab), D)
    block(model.decoder.layer[0], cross=True)
    norm(model.decoder.layer_norm)
    model.decoder.projection.weight = rand(len(tgt_vocab), D)
    bias = np.zeros(len(tgt_vocab), f32)
    bias[0] = bias[1] = -1000.0  # never <unk> or <s>
    bias[2] = 0.5  # the end comes after a few words
    model.decoder.projection.bias = bias
    model.register_source_vocabulary(src_vocab)
    model.register_target_vocabulary(tgt_vocab)
    model.validate()
    os.makedirs(out_dir)
    model.save(out_dir)


def make_pack(packs, spm_train, key, target_words, seed):
    folder = os.path.join(packs, key)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    letters = ARABIC_LETTERS + LATIN_LETTERS
    src = train_spm(spm_train, os.path.join(folder, "source.spm"), letters, "char")
    tgt = train_spm(spm_train, os.path.join(folder, "target.spm"), target_words, "word")
    vocab = lambda pieces: SPECIALS + [p for p in pieces if p not in SPECIALS]
    build_model(os.path.join(folder, "model"), vocab(src), vocab(tgt), seed)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    packs = sys.argv[1]
    spm_train = sys.argv[2] if len(sys.argv) == 3 else shutil.which("spm_train") or sys.exit("no spm_train")
    make_pack(packs, spm_train, "ar_en", ENGLISH, 1)
    make_pack(packs, spm_train, "en_ar", ARABIC, 2)
    print("random packs ar_en, en_ar written to", packs)


if __name__ == "__main__":
    main()
