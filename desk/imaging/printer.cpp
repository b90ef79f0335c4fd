/*
 * Feeds a bitmap's three parts through a chain of stages into one output file, which is kept only
 * when Finish finds it whole.
 */
#include "printer.h"

namespace talmo::desk {

Printer::~Printer() {
    // The stages hold a reference to *output_, so they go first.
    chain_.reset();
    if (output_) output_->discard();
}

int Printer::Print(const CDib& source, const std::u16string& outputPath, std::uint32_t bits,
                   std::uint32_t levels) {
    output_ = std::make_unique<FileUtil>();
    // Chosen before the file is opened, so a depth without stages leaves the output path
    // untouched.
    chain_ = FactoryStreamWrite::Create(source, *output_, bits, levels);
    if (!chain_) {
        output_.reset();
        return 6;
    }
    if (!output_->Open(outputPath, GENERIC_WRITE, 0, CREATE_ALWAYS)) {
        chain_.reset();
        output_.reset();
        return 2;
    }
    return 0;
}

bool Printer::Finish() {
    chain_.reset();
    if (!output_) return false;
    // Flushes before deciding, so that an error reported only then still counts and the output is
    // discarded.
    const bool whole = output_->isOpen() && !output_->writeFailed() && output_->flush();
    if (whole)
        output_->Close();
    else
        output_->discard();
    output_.reset();
    return whole;
}

void PrinterBinary::WriteFileHeader(const std::uint8_t* header, std::size_t size) {
    if (chain_) chain_->BinaryHeader(header, size);
}

void PrinterBinary::WriteInfo(const std::uint8_t* info, std::size_t size) {
    if (chain_) chain_->BinaryInfo(info, size);
}

void PrinterBinary::WritePixels(const std::uint8_t* pixels, std::size_t size) {
    if (chain_) chain_->BinaryPixels(pixels, size);
}

}  // namespace talmo::desk
