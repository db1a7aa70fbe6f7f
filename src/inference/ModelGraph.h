#pragma once

// An ncnn model (.param text graph + .bin weights) read into a validated graph: every layer is one
// we can run, every blob has one producer that comes before its consumers, every weight array has
// the size its layer needs, and every blob's channel count and scale (relative to the input image)
// is known. Nothing after loading needs to check the model again.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace quorel::inference {

enum class LayerKind { Input, Convolution, PReLU, Split, Concat, Eltwise, BinaryOp, Interp, PixelShuffle };

enum class Activation { None, ReLU, LeakyReLU, Clip, Sigmoid };

enum class BinaryOperation { Add, Sub, Mul, Div };

struct Layer {
    LayerKind kind = LayerKind::Input;
    std::string type; // as the .param names it, for messages
    std::string name;
    std::vector<int> inputs;  // blob indices
    std::vector<int> outputs; // blob indices

    // Convolution: weights are [numOutput][numInput][kernelH][kernelW].
    int numOutput = 0;
    int numInput = 0;
    int kernelW = 0;
    int kernelH = 0;
    int padLeft = 0;
    int padRight = 0;
    int padTop = 0;
    int padBottom = 0;
    Activation activation = Activation::None;
    std::vector<float> activationParams; // LeakyReLU: slope; Clip: min, max
    std::vector<float> weights;
    std::vector<float> bias; // empty without a bias term

    // PReLU: one slope, or one per channel.
    std::vector<float> slopes;

    // Eltwise sum: one coefficient per input (all 1 when the .param gives none).
    std::vector<float> coefficients;

    // BinaryOp: two tensors of one shape, or one tensor and a constant.
    BinaryOperation operation = BinaryOperation::Add;
    bool withScalar = false;
    float scalar = 0;

    // Interp (nearest, integer factor) and PixelShuffle.
    int factor = 1;
    int shuffleMode = 0; // 0: output channel c takes input channels c*r*r…; 1: r*r groups of channels
};

struct Blob {
    std::string name;
    int producer = -1; // layer index
    std::vector<int> consumers;
    int channels = 0;
    int scale = 1; // this blob's width and height are the input's times this
};

struct ModelGraph {
    std::vector<Layer> layers; // in the .param's order, which is a valid execution order
    std::vector<Blob> blobs;
    int input = -1;  // blob index
    int output = -1; // blob index
    int scale = 1;   // the output's size is the input's times this
};

// Reads and validates a model; throws ModelError naming the layer or the fault.
ModelGraph loadModel(std::span<const std::byte> param, std::span<const std::byte> bin);

} // namespace quorel::inference
